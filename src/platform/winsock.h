#pragma once
// Windows Sockets 2 as the system calls it, over BSD sockets. Sockets are
// real sockets (file descriptors in a 32-bit SOCKET); failures are reported
// by result and by the thread's last error, which holds Winsock numbers
// (WSAE*, mapped from errno in one place). Option levels and names, ioctl
// commands, flags and shutdown modes are the BSD constants of <sys/socket.h>
// and <sys/ioctl.h>; SO_RCVTIMEO and SO_SNDTIMEO take a DWORD of
// milliseconds as on Windows.
//
// Calls whose Winsock name is also a BSD name live in namespace winsock.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/win_types.h"

typedef std::uint32_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

// The start-up data. iMaxUdpDg is the stack's real limit for one IPv4
// datagram.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  std::uint16_t iMaxSockets;
  std::uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

inline constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }
inline constexpr BYTE LOBYTE(WORD w) { return static_cast<BYTE>(w & 0xFF); }
inline constexpr BYTE HIBYTE(WORD w) { return static_cast<BYTE>(w >> 8); }

// Socket events of WSAEventSelect; a WSAEVENT is a manual-reset event of
// this layer (WSACreateEvent).
typedef void* WSAEVENT;
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr DWORD WSA_MAXIMUM_WAIT_EVENTS = 64;
constexpr DWORD WSA_WAIT_EVENT_0 = WAIT_OBJECT_0;
constexpr DWORD WSA_WAIT_TIMEOUT = WAIT_TIMEOUT;
constexpr DWORD WSA_WAIT_FAILED = WAIT_FAILED;
constexpr DWORD WSA_INFINITE = INFINITE;
#define WSA_INVALID_EVENT (static_cast<WSAEVENT>(nullptr))

// The thread's last error; the same slot as GetLastError, as on Windows.
int WSAGetLastError();
void WSASetLastError(int error);

// Asks for a Winsock version: 0, or WSAVERNOTSUPPORTED below 1.0. The
// version granted is the smaller of the one asked for and 2.2.
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();

int closesocket(SOCKET s);
// FIONBIO and FIONREAD (32-bit argument); any other command gives WSAEINVAL.
int ioctlsocket(SOCKET s, long command, std::uint32_t* argument);

WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT event);
BOOL WSASetEvent(WSAEVENT event);
BOOL WSAResetEvent(WSAEVENT event);
// Ties the socket's network events `mask` to `event` (0 unties it) and
// makes the socket non-blocking. An event is posted once and posted again
// after the call that re-enables it: recv or recvfrom for FD_READ, accept
// for FD_ACCEPT, a send that would block for FD_WRITE.
int WSAEventSelect(SOCKET s, WSAEVENT event, long mask);
// Waits for one (or all) of up to 64 events; WSA_WAIT_EVENT_0 + index of the
// first signalled one, WSA_WAIT_TIMEOUT, or WSA_WAIT_FAILED. `alertable` is
// accepted; there are no completion routines to run.
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeoutMs, BOOL alertable);

namespace winsock {

// The Winsock socket set: a count and 128 handles in insertion order (516 bytes).
constexpr std::uint32_t kFdSetSize = 128;
struct fd_set {
  std::uint32_t fd_count;
  SOCKET fd_array[kFdSetSize];
};

// Sockets are made close-on-exec, so children never inherit them.
SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int connect(SOCKET s, const sockaddr* address, int length);
// Never raises SIGPIPE; a receive time-out (SO_RCVTIMEO) gives WSAETIMEDOUT.
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
int shutdown(SOCKET s, int how);
int getsockname(SOCKET s, sockaddr* address, int* length);
int getpeername(SOCKET s, sockaddr* address, int* length);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
// WSAEFAULT when the name does not fit with its terminator.
int gethostname(char* name, int length);
// The entry lives in storage of the calling thread until its next lookup.
// Failures set WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY or WSANO_DATA.
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* address, int length, int type);
servent* getservbyname(const char* name, const char* protocol);
std::uint32_t inet_addr(const char* text);
// Ready sockets stay in the sets; the count of them, 0 on time-out (null:
// no limit), SOCKET_ERROR with WSAEINVAL when all sets are empty.
int select(fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const timeval* timeout);

}  // namespace winsock

int __WSAFDIsSet(SOCKET s, winsock::fd_set* set);

namespace platform {

// The Winsock number for an errno value of a socket call.
int wsa_error_from_errno(int err);
// Sets the thread's last error from errno and returns it.
int set_wsa_error_from_errno(int err);

}  // namespace platform
