#include "vault_protocol/diva_client.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "config/global_setting_helper_adapter.h"
#include "logging/log_show.h"
#include "platform/coding.h"
#include "platform/last_error.h"
#include "platform/window_messages.h"
#include "transport/socket_layer.h"
#include "vault_protocol/diva_procedures.h"

namespace DIVA {
namespace DIVAClient {

std::atomic<std::int32_t> Client::sockTimeOut{-1};

namespace {

constexpr const char* kInternal = "DIVA internal error";
constexpr int kModulePool = 54;
constexpr int kZeroSendBudget = 5;
constexpr std::int32_t kDefaultTimeOutMs = 240000;
// Our own bound on a reply, checked before the buffer is sized for it.
constexpr std::uint32_t kDefaultMaxReplyBytes = 64u << 20;

std::atomic<std::uint32_t> g_maxReplyBytes{kDefaultMaxReplyBytes};

// The first client of a process (or the first after a test reset the
// time-out to -1) reads the settings; later ones reuse them.
void readSettings() {
  if (Client::sockTimeOut.load() >= 0) return;
  CGlobalSettingHelperAdapter<CRegFactoryRetriever> settings;
  std::uint32_t maxReply = kDefaultMaxReplyBytes;
  settings->getGlobalSetting("DivaMaxReplyBytes", maxReply, kDefaultMaxReplyBytes);
  g_maxReplyBytes = maxReply;
  std::int32_t timeOut = kDefaultTimeOutMs;
  settings->getGlobalSetting("DivaSocketTimeout", timeOut, kDefaultTimeOutMs);
  std::int32_t unset = -1;
  Client::sockTimeOut.compare_exchange_strong(unset, timeOut);
}

// A text with "%d" filled by the last error and the socket error, in that order.
std::string withErrors(const char* format) {
  const int systemError = static_cast<int>(GetLastError());
  const int socketError = WSAGetLastError();
  char text[256];
  std::snprintf(text, sizeof text, format, systemError, socketError);
  return text;
}

// True when `s` has bytes (or an end) to read within `ms` milliseconds; a
// failed wait counts as readable, so the receive reports its error.
bool readableWithin(SOCKET s, int ms) {
  pollfd waiting{static_cast<int>(s), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&waiting, 1, ms);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;
  }
}

[[noreturn]] void raiseReceiveFailure() {
  char kind[96];
  std::snprintf(kind, sizeof kind, "Failed to receive all data from socket due to the error: %d", WSAGetLastError());
  throw DIVACommError(std::string(kind));
}

// The end of one reply's time: "DivaSocketTimeout" bounds the whole reply
// from its first wait, however its bytes trickle in (0 or less: no end).
class ReplyDeadline {
 public:
  explicit ReplyDeadline(std::int32_t timeOutMs)
      : bounded_(timeOutMs > 0), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOutMs)) {}
  // Milliseconds left for a poll: -1 without an end, 0 once it passed.
  int left() const {
    if (!bounded_) return -1;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end_) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
  }

 private:
  bool bounded_;
  std::chrono::steady_clock::time_point end_;
};

// Reads until `count` bytes arrived, the peer closed, a receive failed or
// the reply's time ran out (socket error 10060, as a silent server gives);
// the number of bytes read. The socket error is 0 for a peer that closed.
std::size_t receiveAll(SOCKET s, char* into, std::size_t count, const ReplyDeadline& deadline) {
  std::size_t got = 0;
  WSASetLastError(0);
  // What has arrived is taken at once; the wait comes only when nothing has,
  // so a reply that streams in costs one call per piece, not two.
  bool wait = false;
  while (got < count) {
    const int left = deadline.left();
    if (left == 0 || (wait && left > 0 && !readableWithin(s, left))) {
      WSASetLastError(WSAETIMEDOUT);
      break;
    }
    const int chunk = static_cast<int>(std::min<std::size_t>(count - got, 1u << 30));
    const bool blocking = wait && left < 0;
    const int n = winsock::recv(s, into + got, chunk, blocking ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      wait = false;
      continue;
    }
    if (n < 0 && !blocking && (WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAETIMEDOUT)) {
      WSASetLastError(0);  // nothing yet: wait for it
      wait = true;
      continue;
    }
    break;
  }
  return got;
}

const char* acceptReason(std::uint32_t status) {
  switch (status) {
    case 1:
    case 8:
      return "RPC program unavailable";
    case 2:
    case 9:
      return "RPC program mismatch";
    case 3:
    case 10:
      return "RPC procedure unavailable";
    case 4:
    case 11:
      return "RPC bad arguments supplied";
    case 5:
    case 12:
      return "RPC system error";
    default:
      return "RPC message generic error";
  }
}

const char* authenticationText(std::uint32_t status) {
  static const char* const kTexts[] = {
      " - bogus credentials (seal broken).",  " - user credentials were rejected.",
      " - bogus verifier (seal broken).",     " - verifier expired or was replayed.",
      " - rejected due to security reasons.",
  };
  return status >= 1 && status <= 5 ? kTexts[status - 1] : "";
}

std::uint32_t word(RPCXDR::XDRReader& reader) {
  std::uint32_t value = 0;
  decode(reader, value);
  return value;
}

}  // namespace

// The socket every copy uses; `outOfStep` once a record was cut part-way.
struct Client::Connection {
  SOCKET socket = 0;
  bool outOfStep = false;

  void close() {
    if (socket == 0) return;
    WSAAsyncSelect(socket, nullptr, 0, 0);
    closesocket(socket);
    socket = 0;
    netxxx_cleanup_logged();
  }
  ~Connection() { close(); }
};

Client::Client(const std::string& host, unsigned short port)
    : connection_(std::make_shared<Connection>()), host_(host) {
  fillProcedureNames();
  char description[257];
  netxxx_startup_logged(description, sizeof description);

  const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET)
    throw DIVACommError(
        kInternal, withErrors("Client startup procedure failed to create a socket. Error Code: %d, Socket Error: %d"));
  connection_->socket = s;
  // Closes what was opened and raises with the errors of the failed step.
  auto fail = [this](const DIVACommError& error) -> void {
    const int socketError = WSAGetLastError();
    connection_->close();
    WSASetLastError(socketError);
    throw error;
  };

  const int bufferSize = static_cast<int>(rpc_msg_size(static_cast<int>(RPCXDR::kClientProtocolVersion)));
  if (!netxxx_setbuffers(s, bufferSize, bufferSize))
    fail(DIVACommError(
        kInternal,
        withErrors("Client startup procedure failed to set the buffer size. Error Code: %d, Socket Error: %d")));

  readSettings();
  const DWORD timeOut = static_cast<DWORD>(sockTimeOut.load());
  if (winsock::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeOut), sizeof timeOut) != 0 ||
      winsock::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeOut), sizeof timeOut) != 0)
    fail(DIVACommError(
        kInternal,
        withErrors("Client startup procedure failed to set the socket timeouts. Error Code: %d, Socket Error: %d")));

  sockaddr_in address{};
  if (netxxx_makeaddr(&address, sizeof address, host.c_str(), "", port) == 0)
    fail(DIVACommError("Could not translate host '" + host + "' to a service address."));

  if (winsock::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail(DIVACommError("Could not make a DIVA connection to the host '" + host + "' due to the error:" +
                       std::to_string(WSAGetLastError()) + ". Please verify the AdminService is running."));
}

Client::Client(SOCKET connected, const std::string& host) : connection_(std::make_shared<Connection>()), host_(host) {
  fillProcedureNames();
  readSettings();
  connection_->socket = connected;
}

Client::Client(const Client& other) = default;

Client::~Client() {
  try {
    if (asynchronous_ && connection_.use_count() > 1) makeSynchronous();
    connection_.reset();
  } catch (const std::exception& error) {
    log_show(kModulePool, 4099, "Error deconstructing DIVA Client: '%s'", error.what());
  } catch (...) {
    log_show(nullptr, kModulePool, 4099, std::string("Unknown error during deconstructing DIVA Client"));
  }
}

void Client::closeClient() {
  if (connection_) connection_->close();
  asynchronous_ = false;
  window_ = nullptr;
}

SOCKET Client::socket() const { return connection_ ? connection_->socket : 0; }

void Client::checkAsyncAllowed() const {
  if (peerProtocolVersion_ < kAsyncProtocolVersion)
    throw DIVACommError(kInternal, "DIVA version must be >=5500 for asynchronous calls.");
}

bool Client::DataWaiting(int seconds) {
  winsock::fd_set readable;
  netxxx_fdzero(&readable);
  netxxx_fdset(socket(), &readable);
  timeval limit{seconds, 0};
  const int ready = winsock::select(&readable, nullptr, nullptr, &limit);
  if (ready == SOCKET_ERROR)
    throw DIVACommError(
        kInternal,
        withErrors("DataWaiting: failed to perform a select on the given socket. Error Code: %d, Socket Error: %d"));
  return ready > 0;
}

void Client::makeAsynchronous(HWND window, unsigned message) {
  checkAsyncAllowed();
  window_ = window;
  WSAAsyncSelect(socket(), window, message, FD_READ);  // unchecked, as the caller expects
  asynchronous_ = true;
}

void Client::makeSynchronous() {
  checkAsyncAllowed();
  if (WSAAsyncSelect(socket(), window_, 0, 0) == SOCKET_ERROR)
    throw DIVACommError(kInternal, withErrors("makeSynchronous: failed to perform an asynchronous select on the given "
                                              "socket. Error Code: %d, Socket Error: %d"));
  asynchronous_ = false;
  window_ = nullptr;
}

void Client::checkUsable() const {
  if (socket() == 0) throw DIVACommError(kInternal, "The connection is closed.");
  if (connection_->outOfStep)
    throw DIVACommError(kInternal, "The connection is out of step after an incomplete reply or call.");
}

void Client::beginCall(RPCXDR::XDRWriter& writer, std::uint32_t procedure) {
  ++transactionCounter_;
  checkUsable();
  writer.setVersion(peerProtocolVersion_);
  const std::uint32_t header[] = {0, transactionCounter_, 0, 2, program_, programVersion_, procedure, 0, 0, 0, 0};
  for (std::uint32_t value : header) encode(writer, value);
}

void Client::sendRecord(RPCXDR::XDRWriter& writer) {
  const char* next = writer.bytes().data();
  std::size_t left = writer.getLength();
  int budget = kZeroSendBudget;
  while (left > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(left, 1u << 30));
    const int sent = winsock::send(socket(), next, chunk, 0);
    if (sent == SOCKET_ERROR) {
      // Part of the record may have gone: the peer would read the next call into it.
      connection_->outOfStep = left != writer.getLength();
      throw DIVACommError("Failed to send all the data to a socket.");
    }
    if (sent == 0) {
      if (--budget == 0) {
        connection_->outOfStep = left != writer.getLength();
        throw TextException("Failed to send all the data to a socket after re-trying.");
      }
      continue;
    }
    budget = kZeroSendBudget;
    next += sent;
    left -= static_cast<std::size_t>(sent);
  }
}

std::uint32_t Client::Receive(RPCXDR::Xdr<1>& reader) {
  checkUsable();
  if (asynchronous_)
    while (!DataWaiting(1)) {
    }
  const SOCKET s = socket();
  const ReplyDeadline deadline(sockTimeOut.load());
  char lengthBytes[4];
  if (receiveAll(s, lengthBytes, 4, deadline) < 4) {
    connection_->outOfStep = true;
    raiseReceiveFailure();
  }
  const std::uint32_t length = coding::get_be32(lengthBytes);
  if (length < 4 || length > g_maxReplyBytes.load()) {
    // The rest of the stream cannot be told apart from this reply any more.
    connection_->outOfStep = true;
    throw DIVACommError(kInternal, "RPC reply length " + std::to_string(length) + " is out of range.");
  }
  reader.reset(length);
  reader.setVersion(peerProtocolVersion_);
  if (receiveAll(s, reader.data() + 4, length - 4, deadline) < length - 4) {
    // The zeros left in the buffer would decode as a successful reply.
    connection_->outOfStep = true;
    raiseReceiveFailure();
  }

  word(reader);  // the length slot, zero
  const std::uint32_t xid = word(reader);
  if (word(reader) != 1) throw std::runtime_error("Expecting REPLY");
  const std::uint32_t replyStatus = word(reader);
  std::uint32_t acceptStatus = 0;
  std::uint32_t rejectStatus = 0;
  std::uint32_t authStatus = 0;
  if (replyStatus == 0) {
    word(reader);  // verifier flavour
    word(reader);  // verifier length; the verifier has no body
    acceptStatus = word(reader);
    if (acceptStatus >= 1 && acceptStatus <= 5) {
      word(reader);  // low version
      word(reader);  // high version
    }
  } else if (replyStatus == 1) {
    rejectStatus = word(reader);
    if (rejectStatus == 0) {
      word(reader);
      word(reader);
    } else if (rejectStatus == 1) {
      authStatus = word(reader);
    }
  }
  if (xid != transactionCounter_) throw DIVACommError(kInternal, "RPC message identifiers mismatched.");
  if (replyStatus == 0) {
    if (acceptStatus != 0) throw DIVACommError(kInternal, acceptReason(acceptStatus));
    return xid;
  }
  if (replyStatus == 1 && rejectStatus == 0) throw DIVACommError(kInternal, "RPC message sequence mismatch");
  if (replyStatus == 1 && rejectStatus == 1)
    throw DIVACommError("Failed to authorize user or user possesses insufficient privilege",
                        std::string("RPC message authentication error") + authenticationText(authStatus));
  throw DIVACommError(kInternal, "RPC message is not accepted");
}

}  // namespace DIVAClient
}  // namespace DIVA
