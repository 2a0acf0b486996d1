#pragma once
// DIVAInterface2, the management API of one vault: the client GUID every
// process sends when it authenticates, and the layer through which each
// method reaches its Client. invoke runs one row of the call table
// (diva_calls.h) and logs a failed call once (message 4104 of module 84)
// before raising it again.

#include <exception>
#include <memory>
#include <string>

#include "platform/file_types.h"
#include "vault_protocol/diva_calls.h"
#include "vault_protocol/diva_client.h"
#include "vault_protocol/diva_comm_error.h"

namespace DIVA {
namespace DIVAInterface {

class DIVAInterface2 {
 public:
  // Made once at load; a process keeps it for its life.
  static const std::string s_strClientGuid;

  // Runs the call of `Row` on `client`. A DIVACommError comes back as a
  // DIVACommError (an authorisation error loses its own class), any other
  // std::exception as a plain std::exception with its text; both logged.
  template <class Row>
  static typename Row::Result invoke(DIVAClient::Client& client, const typename Row::Argument& argument = {});
  // The asynchronous half-calls of a row: send, then, when the message came,
  // receive.
  template <class Row>
  static void invokeAsync(DIVAClient::Client& client, const typename Row::Argument& argument, HWND window,
                          unsigned message);
  template <class Row>
  static typename Row::Result receive(DIVAClient::Client& client);

  // Forwards to the connection.
  void makeAsynchronous(HWND window, unsigned message);

 private:
  // Logs message 4104 of module 84 and raises again.
  [[noreturn]] static void LogErrorAndThrow(const DIVAClient::DIVACommError& error);
  [[noreturn]] static void LogErrorAndThrow(const std::exception& error);

  template <class Body>
  static void logged(Body body);

  // A new GUID as text, without braces; raises
  // DIVAClient::DIVACommAuthroizeError when none can be made.
  static std::string GetClientGUID();

  std::unique_ptr<DIVAClient::Client> client_;
};

template <class Body>
void DIVAInterface2::logged(Body body) {
  try {
    body();
  } catch (const DIVAClient::DIVACommError& error) {
    LogErrorAndThrow(error);
  } catch (const std::exception& error) {
    LogErrorAndThrow(error);
  }
}

template <class Row>
typename Row::Result DIVAInterface2::invoke(DIVAClient::Client& client, const typename Row::Argument& argument) {
  typename Row::Result result{};
  logged([&] { client.call(Row::procedure, argument, result); });
  return result;
}

template <class Row>
void DIVAInterface2::invokeAsync(DIVAClient::Client& client, const typename Row::Argument& argument, HWND window,
                                 unsigned message) {
  logged([&] { client.callAsync(Row::procedure, argument, window, message); });
}

template <class Row>
typename Row::Result DIVAInterface2::receive(DIVAClient::Client& client) {
  typename Row::Result result{};
  logged([&] { client.receiveAsync(result); });
  return result;
}

}  // namespace DIVAInterface
}  // namespace DIVA
