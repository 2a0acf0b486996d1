#pragma once
// The netxxx_ family: the system's thin layer over Windows Sockets 2 (the
// platform's winsock.h). Start-up, a socket by protocol name, addresses from
// host and service names, socket sets of 128, the text of the last socket
// error, and one wrapper per socket call. Results and the thread's last
// Winsock error report failures; nothing here raises.

#include <cstdint>

#include "platform/winsock.h"

// ---- Start-up and errors ----

// 1 when the socket library is started (now or before), 0 on failure. The
// first success copies the stack's description into `description` (at most
// size - 1 characters, always terminated); later calls leave it untouched.
int netxxx_startup(char* description, int size);
// Winsock is never stopped: does nothing, returns 0.
int netxxx_cleanup();
// netxxx_startup; on failure logs message 4103 of module 21 with
// netxxx_errtext and returns 0, else 1.
int netxxx_startup_logged(char* description, int size);
int netxxx_cleanup_logged();

// The start-up's own error (WSANOTINITIALISED when no socket library was
// found, WSAVERNOTSUPPORTED below version 2, else the start-up's code; 0
// before any failure) and the OS error of a failed library load.
int netxxx_startuperror();
DWORD netxxx_startuposerror();

// "NAME, description" for the thread's last Winsock error; "EUNDEF,
// undefined winsock error code" for a number without a text.
const char* netxxx_errtext();
// The same for a given Winsock number.
const char* netxxx_errtext_for(int error);
// The last error folded to a small number: 10001-10071 -> 1-71,
// 10091-10093 -> 0-2, 11001-11004 -> 0-3, anything else as it is.
int netxxx_errno();

// ---- Sockets and addresses ----

// "tcp", "udp", "raw" or "nsp" (any case) with SO_REUSEADDR set; else, or
// when that fails, INVALID_SOCKET (-1).
SOCKET netxxx_socket(const char* protocol);
// IPv4 address of `host` (dotted or resolved) and `port`, or of the "tcp"
// port of `service` when `port` is 0. 16, or 0 on failure; the 16 bytes
// are zeroed first in any case.
int netxxx_makeaddr(sockaddr_in* address, int size, const char* host, const char* service, int port);
// Any address with `port`; returns 16.
int netxxx_portaddr(sockaddr_in* address, int unused, int port);
// Any address with the port bytes 05 04; stores and returns 16.
int netxxx_anyaddr(sockaddr_in* address, int* length);
// Sets SO_RCVBUF and SO_SNDBUF (a size of 0 is left alone); 0 on failure, else 1.
int netxxx_setbuffers(SOCKET s, int receiveSize, int sendSize);
// Bytes waiting to be read, at most INT32_MAX; -1 when the query fails.
std::int32_t netxxx_bytesready(SOCKET s);
// The address length, or 0 on failure.
int netxxx_getpeername(SOCKET s, sockaddr* address, int* length);
// Stores the largest datagram the stack takes, no more than SO_RCVBUF when
// `receiveLimit` and no more than SO_SNDBUF when `sendLimit`; returns `size`,
// or null when a query fails.
int* netxxx_maxdatagram(SOCKET s, int* size, int receiveLimit, int sendLimit);
// select over the sets; ready sockets stay in them. A negative time-out
// waits without limit. The number of ready sockets, 0 on time-out, -1 on
// failure.
int netxxx_select(winsock::fd_set* readSet, winsock::fd_set* writeSet, winsock::fd_set* errorSet,
                  std::int32_t timeoutSeconds);
std::uint32_t netxxx_ntohl(std::uint32_t value);
std::uint32_t netxxx_htonl(std::uint32_t value);

// ---- Socket sets (516 bytes, insertion order) ----

void netxxx_fdzero(winsock::fd_set* set);
void netxxx_fdcopy(winsock::fd_set* destination, const winsock::fd_set* set);
int netxxx_fdsetsize();
// Appends `s` unless present or the set is full (which leaves it unchanged).
void netxxx_fdset(SOCKET s, winsock::fd_set* set);
// Removes the first occurrence of `s`; later entries move down.
void netxxx_fdclr(SOCKET s, winsock::fd_set* set);
int netxxx_fdisset(SOCKET s, winsock::fd_set* set);

// ---- One-to-one wrappers of the Winsock calls ----

int netxxx_listen(SOCKET s, int backlog);
SOCKET netxxx_accept(SOCKET s, sockaddr* address, int* length);
int netxxx_connect(SOCKET s, const sockaddr* address, int length);
int netxxx_bind(SOCKET s, const sockaddr* address, int length);
int netxxx_recv(SOCKET s, char* buffer, int length, int flags);
int netxxx_send(SOCKET s, const char* buffer, int length, int flags);
int netxxx_shutdown(SOCKET s, int how);
int netxxx_closesocket(SOCKET s);
int netxxx_gethostname(char* name, int length);
int netxxx_getsockname(SOCKET s, sockaddr* address, int* length);
int netxxx_setsockopt(SOCKET s, int level, int name, const char* value, int length);
hostent* netxxx_gethostbyname(const char* name);
hostent* netxxx_gethostbyaddr(const char* address, int length, int type);
std::uint16_t netxxx_htons(std::uint16_t value);
std::uint16_t netxxx_ntohs(std::uint16_t value);
std::uint32_t netxxx_inet_addr(const char* text);
int netxxx_sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
int netxxx_recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
DWORD netxxx_waitevents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeoutMs, BOOL alertable);
int netxxx_eventselect(SOCKET s, WSAEVENT event, long mask);
BOOL netxxx_resetevent(WSAEVENT event);
int netxxx_ioctlsocket(SOCKET s, long command, std::uint32_t* argument);

// ---- RPC buffers ----

// The RPC message buffer size for a protocol version: 32768 from version
// 6000 on, 8192 below.
unsigned rpc_msg_size(int version);

// ---- Start-up seam ----

namespace netxxx {

// How start-up finds and starts the socket library. The default finds the
// C library's sockets under the first name and starts the platform's Winsock.
struct StartupSeam {
  // True when the library of this Windows name is present; else false with
  // the OS error stored.
  bool (*loadLibrary)(const char* name, DWORD* osError);
  int (*startup)(WORD version, WSADATA* data);
  int (*cleanup)();
};
// Installs `seam` and forgets any earlier start, so the next start-up uses it.
void setStartupSeam(const StartupSeam& seam);
StartupSeam defaultStartupSeam();
// The name start-up tried last ("" before any attempt).
const char* lastLibraryName();

}  // namespace netxxx
