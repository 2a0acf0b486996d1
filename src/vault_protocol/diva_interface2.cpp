#include "vault_protocol/diva_interface2.h"

#include <exception>

#include "foundation/guid_gen.h"
#include "logging/log_show.h"
#include "vault_protocol/diva_comm_error.h"

namespace DIVA {
namespace DIVAInterface {

// An exception here fails the library's initialisation.
const std::string DIVAInterface2::s_strClientGuid = DIVAInterface2::GetClientGUID();

std::string DIVAInterface2::GetClientGUID() {
  try {
    return GUIDGen::getGUID();
  } catch (const std::exception&) {
    throw DIVAClient::DIVACommAuthroizeError("Failed to create client's GUID");
  }
}

namespace {
constexpr int kModuleDiva = 84;
}  // namespace

void DIVAInterface2::LogErrorAndThrow(const DIVAClient::DIVACommError& error) {
  log_show(nullptr, kModuleDiva, 4104, std::string(error.what()) + " : " + error.reason());
  throw DIVAClient::DIVACommError(error);
}

void DIVAInterface2::LogErrorAndThrow(const std::exception& error) {
  log_show(nullptr, kModuleDiva, 4104, std::string(error.what()));
  throw DIVAClient::TextException(error.what());
}

void DIVAInterface2::makeAsynchronous(HWND window, unsigned message) {
  if (!client_) throw DIVAClient::DIVACommError("DIVA internal error", "The connection is closed.");
  client_->makeAsynchronous(window, message);
}

}  // namespace DIVAInterface
}  // namespace DIVA
