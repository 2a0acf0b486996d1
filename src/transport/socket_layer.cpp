/*
 * Offers socket calls as netxxx_ functions over a Winsock-style interface. Start-up goes through a
 * replaceable set of functions and keeps its outcome in one process-wide, mutex-guarded state,
 * which the start-up error getters and netxxx_maxdatagram read later. Failures are reported
 * through the return value and the last-error code, which netxxx_errtext and netxxx_errno
 * translate. Around this core are helpers for addresses, buffer sizes and descriptor sets, and
 * many thin calls that simply forward.
 */
#include "transport/socket_layer.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "logging/log_show.h"

namespace {

// The error texts, in their fixed slots: 10001-10071, 10091-10093 and
// 11001-11004. A text too long for its slot does not compile.
const char kSocketTexts[71][50] = {
    "EPERM, not owner",
    "ENOENT, no such file or directory",
    "ESRCH, no such process",
    "EINTR, operation was cancelled/interrupted",
    "EIO, i/o error",
    "ENXIO, no such device or address",
    "E2BIG, argument list too long",
    "ENOEXEC, executor format error",
    "EBADF, bad file number",
    "ECHILD, no children",
    "EAGAIN, no more processes",
    "ENOMEM, not enough core",
    "EACCES, permission denied",
    "EFAULT, bad address",
    "ENOTBLK, block device required",
    "EBUSY, device busy",
    "EEXIST, file exists",
    "EXDEV, cross-device link",
    "ENODEV, no such device",
    "ENOTDIR, not a directory",
    "EISDIR, is a directory",
    "EINVAL, invalid argument",
    "ENFILE, file table overflow",
    "EMFILE, too many open files",
    "ENOTTY, not a typewrite",
    "ETXTBSY, text file busy",
    "EFBIG, file too large",
    "ENOSPC, no space left on device",
    "ESPIPE, illegal seek",
    "EROFS, read-only file system",
    "EMLINK, too many links",
    "EPIPE, broken pipe",
    "EDOM, argument too large",
    "ERANGE, result too large",
    "EWOULDBLOCK, operation would block",
    "EINPROGRESS, operation now in progress",
    "EALREADY, operation already in progress",
    "ENOTSOCK, socket operation on non-socket",
    "EDESTADDRREQ, destination address required",
    "EMSGSIZE, message too long",
    "EPROTOTYPE, protocol wrong type for socket",
    "ENOPROTOOPT, protocol not available",
    "EPROTONOSUPPORT, protocol not supported",
    "ESOCKNOSUPPORT, socket type not supported",
    "EOPNOTSUPP, operation not supported on socket",
    "EPFNOSUPPORT, protocol family not supported",
    "EAFNOSUPPORT, address family not supported",
    "EADDRINUSE, address already in use",
    "EADDRNOTAVAIL, can't assign requested address",
    "ENETDOWN, network is down",
    "ENETUNREACH, network is unreachable",
    "ENETRESET, network dropped connection on reset",
    "ECONNABORTED, software caused connection abort",
    "ECONNRESET, connection reset by peer",
    "ENOBUFS, no buffer space available",
    "EISCONN, socket is already connected",
    "ENOTCONN, socket is not connected",
    "ESHUTDOWN, can't send after socket shutdown",
    "ETOOMANYREFS, too many references: can't splice",
    "ETIMEDOUT, connection timed out",
    "ECONNREFUSED, connection refused",
    "ELOOP, too many levels of symbolic links",
    "ENAMETOOLONG, file name too long",
    "EHOSTDOWN, host is down",
    "EHOSTUNREACH, no route to host",
    "ENOTEMPTY, directory not empty",
    "EPROCLIM, too many processes",
    "EUSERS, too many users",
    "EDQUOT, disc quota exceeded",
    "ESTALE, ",
    "EREMOTE, ",
};
const char kStartupTexts[3][50] = {
    "SYSNOTREADY, network subsystem not ready",
    "VERNOTSUPPORTED, winsock version not supported",
    "NOTINITIALISED, error initializing sockets dll",
};
const char kResolverTexts[4][45] = {
    "HOST_NOT_FOUND, host not found",
    "TRY_AGAIN, host not found or server failure",
    "NO_RECOVERY, non-recoverable error",
    "NO_DATA, no data record of requested type",
};
// Also what code 0 yields, since it lies in none of the three ranges.
const char kUndefinedText[] = "EUNDEF, undefined winsock error code";

// The ranges of the tables, by first code.
constexpr int kSocketFirst = 10001, kSocketLast = 10071;
// The bounds must agree with the table sizes, because a code is turned into an index by
// subtracting the first one: 10093 - 10091 = 2 is the last of three slots.
constexpr int kStartupFirst = 10091, kStartupLast = 10093;
constexpr int kResolverFirst = 11001, kResolverLast = 11004;

bool inRange(int code, int first, int last) { return code >= first && code <= last; }

// ---- Start-up state, for the whole process ----

bool defaultLoadLibrary(const char* name, DWORD* osError) {
  // BSD sockets are part of the C library: the first name always stands for it.
  if (std::strcmp(name, "WS2_32.DLL") == 0) return true;
  *osError = ERROR_MOD_NOT_FOUND;
  // The OS error is written only on failure; a successful load leaves the caller's value as it
  // was.
  return false;
}

// Everything below the mutex is read and written with it held. The two error fields describe a
// failed start and have meaning only after one.
struct StartupState {
  std::mutex lock;
  netxxx::StartupSeam seam = netxxx::defaultStartupSeam();
  bool started = false;
  // Points only at string literals, which lets lastLibraryName return it after the lock is
  // released.
  const char* libraryName = "";
  WSADATA data{};
  DWORD osError = 0;
  int error = 0;
};

// Built on first use, which C++ makes thread-safe, so it also works for callers that run during
// static initialisation.
StartupState& state() {
  static StartupState s;
  return s;
}

// The caller must hold the lock. The code goes both into the state and into the last error, where
// netxxx_errtext looks for it; the 0 is the caller's own failure result.
int startupFailed(StartupState& s, int error) {
  s.error = error;
  WSASetLastError(error);
  return 0;
}

// The port must already be in network byte order; it is stored without conversion.
void storeAny(sockaddr_in* address, std::uint16_t networkPort) {
  std::memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = networkPort;
  address->sin_addr.s_addr = INADDR_ANY;
}

}  // namespace

namespace netxxx {

StartupSeam defaultStartupSeam() { return StartupSeam{defaultLoadLibrary, WSAStartup, WSACleanup}; }

// Clears the recorded outcome along with the swap, so the next netxxx_startup really runs through
// the new functions instead of returning early.
void setStartupSeam(const StartupSeam& seam) {
  StartupState& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  s.seam = seam;
  s.started = false;
  s.libraryName = "";
  s.data = WSADATA{};
  s.osError = 0;
  s.error = 0;
}

const char* lastLibraryName() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().libraryName;
}

}  // namespace netxxx

// A failed start leaves the layer unstarted, so that the next call tries
// again instead of reporting a library that never started as ready.
int netxxx_startup(char* description, int size) {
  StartupState& s = state();
  // Held across the seam's calls as well. The mutex is not recursive, so a seam function must not
  // call back into anything here that takes this lock.
  std::lock_guard<std::mutex> lock(s.lock);
  // A repeated call succeeds at once and leaves the description buffer untouched.
  if (s.started) return 1;
  // A start that fails further down thus leaves an empty description instead of old text.
  if (description && size > 0) description[0] = '\0';

  bool loaded = false;
  // Tried in this order until one loads. The name is recorded before each attempt, so after a
  // complete failure the state shows the last one, WINSOCK.DLL.
  for (const char* name : {"WS2_32.DLL", "WSOCK32.DLL", "WINSOCK.DLL"}) {
    s.libraryName = name;
    if ((loaded = s.seam.loadLibrary(name, &s.osError))) break;
  }
  if (!loaded) return startupFailed(s, static_cast<int>(WSANOTINITIALISED));

  // Asks for version 2.0. WSAStartup returns its error code directly, so rc is passed on instead
  // of the last error.
  const int rc = s.seam.startup(MAKEWORD(2, 0), &s.data);
  if (rc != 0) return startupFailed(s, rc);
  // The low byte is the major version: a library that settles on 1.1 gives 1 and is rejected. Its
  // start-up did succeed, so it must be balanced by a cleanup.
  if (LOBYTE(s.data.wVersion) < 2) {
    s.seam.cleanup();
    return startupFailed(s, static_cast<int>(WSAVERNOTSUPPORTED));
  }
  if (description && size > 0) {
    // strncpy adds no terminator when the text fills the space, hence the explicit one. With size
    // 10, nine characters survive.
    std::strncpy(description, s.data.szDescription, static_cast<std::size_t>(size - 1));
    description[size - 1] = '\0';
  }
  s.started = true;
  return 1;
}

// Leaves the start-up state alone, so a later netxxx_startup still returns 1 at once.
int netxxx_cleanup() { return 0; }

int netxxx_startup_logged(char* description, int size) {
  if (netxxx_startup(description, size)) return 1;
  // The text comes from the last error that startupFailed has just set, so no other socket call
  // may come in between.
  log_show(nullptr, 21, 4103, std::string(netxxx_errtext()));
  return 0;
}

int netxxx_cleanup_logged() {
  netxxx_cleanup();
  return 1;
}

// Kept apart from the last error, so it still tells why the start failed after later socket calls
// have changed that.
int netxxx_startuperror() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().error;
}

DWORD netxxx_startuposerror() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().osError;
}

// The index is the code minus the first of its range: 10054 reads slot 53, ECONNRESET. The result
// is never null and points to constant storage, so it must not be freed.
const char* netxxx_errtext_for(int error) {
  if (inRange(error, kSocketFirst, kSocketLast)) return kSocketTexts[error - kSocketFirst];
  if (inRange(error, kStartupFirst, kStartupLast)) return kStartupTexts[error - kStartupFirst];
  if (inRange(error, kResolverFirst, kResolverLast)) return kResolverTexts[error - kResolverFirst];
  return kUndefinedText;
}

const char* netxxx_errtext() { return netxxx_errtext_for(WSAGetLastError()); }

// Socket codes lose 10000, so 10054 gives 54. The other two ranges count from 0: 10092 gives 1 and
// 11004 gives 3. Different ranges can therefore give the same number, and codes outside them come
// back unchanged.
int netxxx_errno() {
  const int error = WSAGetLastError();
  if (inRange(error, kSocketFirst, kSocketLast)) return error - 10000;
  if (inRange(error, kStartupFirst, kStartupLast)) return error - kStartupFirst;
  if (inRange(error, kResolverFirst, kResolverLast)) return error - kResolverFirst;
  return error;
}

// The kind is chosen by name, ignoring case. A null or unknown name returns INVALID_SOCKET without
// setting an error, so the last error then belongs to some earlier call.
SOCKET netxxx_socket(const char* protocol) {
  struct Kind {
    const char* name;
    int family, type, protocol;
  };
  static const Kind kKinds[] = {
      {"tcp", AF_INET, SOCK_STREAM, 0},
      {"udp", AF_INET, SOCK_DGRAM, 17},
      {"raw", AF_INET, SOCK_RAW, 1},
      {"nsp", 12, SOCK_STREAM, 12},
  };
  if (!protocol) return INVALID_SOCKET;
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (::strcasecmp(protocol, k.name) == 0) kind = &k;
  }
  if (!kind) return INVALID_SOCKET;
  const SOCKET s = winsock::socket(kind->family, kind->type, kind->protocol);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  const int on = 1;
  // The option has to be set before bind to have its effect, so it is done before the caller sees
  // the socket.
  if (winsock::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    // The socket is not handed out, so it must not stay open either.
    const int error = WSAGetLastError();
    // Closing may change the last error; it was saved above and is put back so that the caller
    // sees why setsockopt failed.
    closesocket(s);
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return s;
}

// Returns the address length, 16, or 0 on failure, when the structure may be partly filled. A
// nonzero port wins over the service name, and the host may be a dotted address or a name to look
// up.
int netxxx_makeaddr(sockaddr_in* address, int size, const char* host, const char* service, int port) {
  if (!address) return 0;
  std::memset(address, 0, sizeof *address);
  if (size < static_cast<int>(sizeof *address)) return 0;
  address->sin_family = AF_INET;
  // Only the low 16 bits count: 65536 becomes 0 and so falls through to the service lookup.
  address->sin_port = htons(static_cast<std::uint16_t>(port));
  if (address->sin_port == 0) {
    const servent* entry = service ? winsock::getservbyname(service, "tcp") : nullptr;
    if (!entry) return 0;
    // s_port is already in network byte order, so htons must not be applied again.
    address->sin_port = static_cast<std::uint16_t>(entry->s_port);
  }
  if (!host) return 0;
  address->sin_addr.s_addr = winsock::inet_addr(host);
  if (address->sin_addr.s_addr == INADDR_NONE) {
    const hostent* entry = winsock::gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) return 0;
    // Only the first address of the host is used. It is copied because the entry belongs to the
    // resolver and a later lookup may overwrite it.
    std::memcpy(&address->sin_addr, entry->h_addr_list[0], sizeof address->sin_addr);
  }
  std::memset(address->sin_zero, 0, sizeof address->sin_zero);
  return 16;
}

// The size argument is ignored, and the address must not be null.
int netxxx_portaddr(sockaddr_in* address, int, int port) {
  storeAny(address, htons(static_cast<std::uint16_t>(port)));
  return 16;
}

int netxxx_anyaddr(sockaddr_in* address, int* length) {
  // The bytes are laid out in network order and copied as they are, so the port is 0x0504, or
  // 1284, on hosts of either byte order.
  const unsigned char portBytes[2] = {0x05, 0x04};
  std::uint16_t port;
  std::memcpy(&port, portBytes, sizeof port);
  storeAny(address, port);
  if (length) *length = 16;
  return 16;
}

// A size of 0 leaves that buffer as the system set it. The receive buffer goes first, so when the
// send buffer fails the receive size has already changed.
int netxxx_setbuffers(SOCKET s, int receiveSize, int sendSize) {
  const struct { int size, option; } buffers[] = {{receiveSize, SO_RCVBUF}, {sendSize, SO_SNDBUF}};
  for (const auto& b : buffers) {
    if (b.size != 0 &&
        winsock::setsockopt(s, SOL_SOCKET, b.option, reinterpret_cast<const char*>(&b.size), sizeof b.size) != 0) {
      return 0;
    }
  }
  return 1;
}

std::int32_t netxxx_bytesready(SOCKET s) {
  std::uint32_t waiting = 0;
  if (ioctlsocket(s, static_cast<long>(FIONREAD), &waiting) != 0) return -1;
  // The clamp keeps a large count from turning negative and being taken for the -1 of a failure:
  // 3000000000 becomes 2147483647.
  return static_cast<std::int32_t>(std::min<std::uint32_t>(waiting, INT32_MAX));
}

int netxxx_getpeername(SOCKET s, sockaddr* address, int* length) {
  return winsock::getpeername(s, address, length) == 0 ? *length : 0;
}

// Finds the smallest limit on a datagram. The two limit arguments act only as switches: a nonzero
// value asks for that buffer's size, and its amount is not used. On failure *size is not written.
int* netxxx_maxdatagram(SOCKET s, int* size, int receiveLimit, int sendLimit) {
  if (!size) return nullptr;
  int largest;
  {
    // The lock covers only the read of the start-up data and is released before the socket calls.
    std::lock_guard<std::mutex> lock(state().lock);
    largest = state().started ? state().data.iMaxUdpDg : 0;
  }
  const struct { int wanted, option; } limits[] = {{receiveLimit, SO_RCVBUF}, {sendLimit, SO_SNDBUF}};
  for (const auto& limit : limits) {
    if (!limit.wanted) continue;
    int buffer = 0, length = sizeof buffer;
    if (winsock::getsockopt(s, SOL_SOCKET, limit.option, reinterpret_cast<char*>(&buffer), &length) != 0) {
      return nullptr;
    }
    // A largest of 0 means no limit is known yet, so the first buffer replaces it instead of
    // losing to it in min. With 65507 from start-up and a buffer of 8192, the result is 8192.
    largest = largest ? std::min(largest, buffer) : buffer;
  }
  *size = largest;
  return size;
}

int netxxx_select(winsock::fd_set* readSet, winsock::fd_set* writeSet, winsock::fd_set* errorSet,
                  std::int32_t timeoutSeconds) {
  timeval timeout{timeoutSeconds, 0};
  // A negative timeout passes no timeval, which waits without limit; 0 polls and returns at once.
  return winsock::select(readSet, writeSet, errorSet, timeoutSeconds < 0 ? nullptr : &timeout);
}

std::uint32_t netxxx_ntohl(std::uint32_t value) { return ntohl(value); }
std::uint32_t netxxx_htonl(std::uint32_t value) { return htonl(value); }

void netxxx_fdzero(winsock::fd_set* set) { std::memset(set, 0, sizeof *set); }
void netxxx_fdcopy(winsock::fd_set* destination, const winsock::fd_set* set) {
  std::memcpy(destination, set, sizeof *destination);
}
int netxxx_fdsetsize() { return static_cast<int>(winsock::kFdSetSize); }

void netxxx_fdset(SOCKET s, winsock::fd_set* set) {
  // A socket already in the set is not added twice, and one that finds the set full is dropped
  // without any sign to the caller.
  if (set->fd_count < winsock::kFdSetSize && !__WSAFDIsSet(s, set)) set->fd_array[set->fd_count++] = s;
}

void netxxx_fdclr(SOCKET s, winsock::fd_set* set) {
  // The clamp keeps the search inside the array even if the count is too large.
  const std::uint32_t count = std::min(set->fd_count, winsock::kFdSetSize);
  SOCKET* end = set->fd_array + count;
  SOCKET* found = std::find(set->fd_array, end, s);
  if (found == end) return;
  // Closes the gap and keeps the order: removing 7 from 5, 7, 9 leaves 5, 9. std::copy may overlap
  // here because the destination starts before the source.
  std::copy(found + 1, end, found);
  set->fd_count = count - 1;
}

int netxxx_fdisset(SOCKET s, winsock::fd_set* set) { return __WSAFDIsSet(s, set); }

// The forwarding calls from here on add no checks or locking; results, and errors left in the last
// error, are those of the call beneath.
int netxxx_listen(SOCKET s, int backlog) { return winsock::listen(s, backlog); }
SOCKET netxxx_accept(SOCKET s, sockaddr* address, int* length) { return winsock::accept(s, address, length); }
int netxxx_connect(SOCKET s, const sockaddr* address, int length) { return winsock::connect(s, address, length); }
int netxxx_bind(SOCKET s, const sockaddr* address, int length) { return winsock::bind(s, address, length); }
int netxxx_recv(SOCKET s, char* buffer, int length, int flags) { return winsock::recv(s, buffer, length, flags); }
int netxxx_send(SOCKET s, const char* buffer, int length, int flags) { return winsock::send(s, buffer, length, flags); }
int netxxx_shutdown(SOCKET s, int how) { return winsock::shutdown(s, how); }
int netxxx_closesocket(SOCKET s) { return closesocket(s); }
int netxxx_gethostname(char* name, int length) { return winsock::gethostname(name, length); }
int netxxx_getsockname(SOCKET s, sockaddr* address, int* length) { return winsock::getsockname(s, address, length); }
int netxxx_setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  return winsock::setsockopt(s, level, name, value, length);
}
// The entry returned belongs to the library: callers must not free it, and should copy what they
// need before the next lookup.
hostent* netxxx_gethostbyname(const char* name) { return winsock::gethostbyname(name); }
hostent* netxxx_gethostbyaddr(const char* address, int length, int type) {
  return winsock::gethostbyaddr(address, length, type);
}
std::uint16_t netxxx_htons(std::uint16_t value) { return htons(value); }
std::uint16_t netxxx_ntohs(std::uint16_t value) { return ntohs(value); }
// The result is already in network byte order, ready for sin_addr.
std::uint32_t netxxx_inet_addr(const char* text) { return winsock::inet_addr(text); }
int netxxx_sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
  return winsock::sendto(s, buffer, length, flags, to, toLength);
}
int netxxx_recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
  return winsock::recvfrom(s, buffer, length, flags, from, fromLength);
}
DWORD netxxx_waitevents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeoutMs, BOOL alertable) {
  return WSAWaitForMultipleEvents(count, events, waitAll, timeoutMs, alertable);
}
int netxxx_eventselect(SOCKET s, WSAEVENT event, long mask) { return WSAEventSelect(s, event, mask); }
BOOL netxxx_resetevent(WSAEVENT event) { return WSAResetEvent(event); }
int netxxx_ioctlsocket(SOCKET s, long command, std::uint32_t* argument) { return ioctlsocket(s, command, argument); }

// Each entry applies from its version up to the next one: 5999 gives 8192 and 6000 gives 32768.
unsigned rpc_msg_size(int version) {
  static const std::map<int, unsigned> kSizes = {{0, 8192}, {4208, 8192}, {6000, 32768}};
  auto above = kSizes.upper_bound(version);
  // A version below the first key, such as -1, has no entry to step back to, so it takes the first
  // size; std::prev on begin would be undefined.
  if (above == kSizes.begin()) return kSizes.begin()->second;
  return std::prev(above)->second;
}
