#pragma once
// DIVA::DIVAClient::Client: one TCP connection to a vault's management
// service. It frames each remote procedure call in the ONC-RPC layout
// (program 600000002, version 5724), sends it, receives the length-prefixed
// reply, checks its header and hands the result to the caller's decoder.
//
// A Client serves one thread at a time. Copies share the connection: it is
// closed once, when the last copy goes or when closeClient is called on any
// of them. Every failure raises (DIVACommError, or std::exception from the
// coding); after a complete reply that fails its checks the connection stays
// usable, but after a receive or send that failed part-way the byte stream
// is out of step and every later call on it fails at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_types.h"
#include "platform/winsock.h"
#include "vault_protocol/diva_comm_error.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {
namespace DIVAClient {

class ClientProbe;

class Client {
 public:
  static constexpr std::uint32_t kProgram = 600000002;
  // Asynchronous calls need a vault of at least this protocol version.
  static constexpr std::uint32_t kAsyncProtocolVersion = 5500;

  // Connects to `host` (a name or dotted IPv4 address) on `port`; nothing
  // stays open when it raises.
  Client(const std::string& host, unsigned short port);
  Client(const Client& other);
  Client& operator=(const Client&) = delete;
  // Releases this copy's share of the connection; logs, never raises.
  ~Client();

  // Closes the connection for every copy (once) and cleans up the network layer.
  void closeClient();
  // 0 once closed.
  SOCKET socket() const;
  std::string host() const { return host_; }

  // The vault's protocol version (the answer of procedure 1); 0 until set.
  std::uint32_t peerProtocolVersion() const { return peerProtocolVersion_; }
  void setPeerProtocolVersion(std::uint32_t version) { peerProtocolVersion_ = version; }
  // The transaction id of the last call sent.
  std::uint32_t transactionId() const { return transactionCounter_; }
  bool isAsynchronous() const { return asynchronous_; }
  bool callPending() const { return callPending_; }

  // DIVACommError below kAsyncProtocolVersion.
  void checkAsyncAllowed() const;
  // True when the socket has data to read within `seconds`.
  bool DataWaiting(int seconds);
  // From now on `message` is posted to `window` when a reply can be read.
  void makeAsynchronous(HWND window, unsigned message);
  // Cancels the notice; no message is posted after it returns.
  void makeSynchronous();

  template <class Argument>
  void sendCall(std::uint32_t procedure, const Argument& argument);
  template <class Argument, class Result>
  void call(std::uint32_t procedure, const Argument& argument, Result& result);
  // Sends without waiting; `message` reaches `window` when the reply is there.
  template <class Argument>
  void callAsync(std::uint32_t procedure, const Argument& argument, HWND window, unsigned message);
  template <class Result>
  void receiveAsync(Result& result);

  // Send and receive time-out in milliseconds: -1 until the first Client of
  // the process reads "DivaSocketTimeout" (default 240000), together with
  // "DivaMaxReplyBytes" (default 64 MiB), the largest reply it takes.
  static std::atomic<std::int32_t> sockTimeOut;

 private:
  friend class ClientProbe;
  struct Connection;

  // A client over a socket already connected (tests and fuzzing).
  Client(SOCKET connected, const std::string& host);

  // Counts the call and writes its header into `writer`.
  void beginCall(RPCXDR::XDRWriter& writer, std::uint32_t procedure);
  void sendRecord(RPCXDR::XDRWriter& writer);
  // Receives one reply, checks its header and leaves `reader` on the result.
  std::uint32_t Receive(RPCXDR::Xdr<1>& reader);
  // Raises when the connection is closed or out of step.
  void checkUsable() const;

  bool asynchronous_ = false;
  bool callPending_ = false;
  HWND window_ = nullptr;
  std::shared_ptr<Connection> connection_;
  std::uint32_t transactionCounter_ = 0;
  std::uint32_t program_ = kProgram;
  std::uint32_t programVersion_ = RPCXDR::kClientProtocolVersion;
  std::string host_;
  std::uint32_t peerProtocolVersion_ = 0;
};

template <class Argument>
void Client::sendCall(std::uint32_t procedure, const Argument& argument) {
  RPCXDR::Xdr<0> writer;
  beginCall(writer, procedure);
  encode(writer, argument);
  writer.setLength();
  sendRecord(writer);
}

template <class Argument, class Result>
void Client::call(std::uint32_t procedure, const Argument& argument, Result& result) {
  sendCall(procedure, argument);
  RPCXDR::Xdr<1> reader;
  Receive(reader);
  decode(reader, result);
}

template <class Argument>
void Client::callAsync(std::uint32_t procedure, const Argument& argument, HWND window, unsigned message) {
  makeAsynchronous(window, message);
  sendCall(procedure, argument);
  callPending_ = true;
}

template <class Result>
void Client::receiveAsync(Result& result) {
  checkAsyncAllowed();
  makeSynchronous();
  RPCXDR::Xdr<1> reader;
  Receive(reader);
  decode(reader, result);
  callPending_ = false;
}

}  // namespace DIVAClient
}  // namespace DIVA
