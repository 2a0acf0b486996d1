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

// Socket events of WSAEventSelect. A WSAEVENT is a manual-reset event in
// the process's handle table (WSACreateEvent), so CloseHandle closes it and
// one wait covers it beside the events, mutexes and semaphores of
// platform/sync_objects.h.
typedef HANDLE WSAEVENT;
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
// Waits for one (or all) of up to 64 objects: WSA events and any waitable
// object of the handle table (CreateEventA events, named or not, mutexes,
// semaphores). WSA_WAIT_EVENT_0 + index of the lowest-numbered signalled
// one (so data on a socket listed first beats an interrupt listed after
// it), WSA_WAIT_TIMEOUT, or WSA_WAIT_FAILED. Only what is returned is
// taken: an auto-reset event or a semaphore unit of it, never of the
// others. Network events of sockets tied to listed WSA events are posted
// by this wait. `alertable` is accepted; there are no completion routines.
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
// A send after shutting down sending (SHUT_WR, SHUT_RDWR) fails with WSAESHUTDOWN.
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

// ---- Overlapped sends ----
// Each socket has one outbound queue. A send writes at once what the socket
// takes when nothing is queued before it; the rest is queued as a copy (the
// caller may reuse its buffer at once) and written in order by one writer
// thread of the process, so sends from several threads never interleave and
// no byte is freed while it may still be written. closesocket fails what is
// still queued (ERROR_OPERATION_ABORTED) before it closes the descriptor.

typedef std::uint64_t SendTicket;  // a queued send, unique in the process

// Queues `length` bytes of `data` behind everything queued on `s`.
// 0 with *sent = length when every byte went out at once;
// ERROR_IO_PENDING with *ticket when bytes stay queued (`done`, a WSA event
// or null, is set when they are written or have failed);
// WSAEWOULDBLOCK, nothing queued, when more than `bound` bytes already wait;
// another Winsock error when the socket has failed.
int queue_send(SOCKET s, const char* data, std::uint32_t length, std::size_t bound, WSAEVENT done, SendTicket* ticket,
               std::uint32_t* sent);

// True once a queued send is finished, with the bytes written (the whole
// length on success) and 0 or the Winsock error; the ticket is then
// forgotten. False while bytes are still queued.
bool send_outcome(SendTicket ticket, std::uint32_t* sent, int* error);

// Drops the interest in a ticket; its bytes are still written.
void forget_send(SendTicket ticket);

// Bytes queued on `s` and not yet written.
std::size_t queued_send_bytes(SOCKET s);

// Called by closesocket: fails the queue of `s` and forgets it.
void abort_sends(SOCKET s);

// The Winsock number for an errno value of a socket call.
int wsa_error_from_errno(int err);
// Sets the thread's last error from errno and returns it.
int set_wsa_error_from_errno(int err);
// The Winsock number for the errno of a failed send on `s`: EPIPE is
// WSAESHUTDOWN after the process's own shutdown of sending on `s` (until
// closesocket), else a reset by the peer, as wsa_error_from_errno gives it.
int wsa_send_error(SOCKET s, int err);

}  // namespace platform
