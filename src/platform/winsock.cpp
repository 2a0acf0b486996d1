/*
 * Carries Winsock calls over to BSD sockets, with the SOCKET serving as the file descriptor, and
 * reports failures as Winsock numbers in the thread's last error. Event selection rests on one map
 * from socket to event: WSAEventSelect fills it, a wait polls the sockets tied to the events it
 * was given and signals those events, and the accept, receive and send calls re-arm what they used
 * up. No background thread watches the tied sockets, so a network event is posted only from inside
 * a wait that lists its event. Two process-wide locks guard the selections and the record of
 * shut-down senders, and closesocket clears both before it closes the descriptor.
 */
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

namespace {

// errno of a socket call -> Winsock number. EBADF: Winsock names a closed or
// unknown handle "not a socket". EPIPE: writing after the peer closed.
const struct {
  // Searched from the top, first match wins. Several errno values may share a Winsock number, as
  // EMFILE and ENFILE do. EWOULDBLOCK needs no row because Linux gives it the value of EAGAIN.
  int err;
  DWORD wsa;
} kErrnoToWsa[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {ENOTSOCK, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {EPROTO, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

// Returns SOCKET_ERROR so that a caller can set the error and leave in one expression; callers
// with another result type discard it with a comma, as in `return fail(WSAEFAULT), nullptr`.
int fail(DWORD error) {
  SetLastError(error);
  return SOCKET_ERROR;
}

// Reads errno, so it has to come directly after the failed call, before anything that could change
// errno.
int failErrno() { return platform::set_wsa_error_from_errno(errno), SOCKET_ERROR; }

// INVALID_SOCKET turns into -1 here, which the kernel rejects with EBADF, and the caller sees
// WSAENOTSOCK.
int fd(SOCKET s) { return static_cast<int>(s); }

// A failed fcntl counts as not blocking, so a bad descriptor is never mistaken for a time-out.
bool isBlocking(SOCKET s) {
  const int flags = ::fcntl(fd(s), F_GETFL);
  return flags >= 0 && !(flags & O_NONBLOCK);
}

// A blocking call that ran into its SO_RCVTIMEO/SO_SNDTIMEO fails as Winsock
// reports it.
int failTransfer(SOCKET s, int err) {
  // On a non-blocking socket the same EAGAIN only means "not now" and goes through the table to
  // WSAEWOULDBLOCK. The caller passes the errno it saved, since the fcntl in isBlocking may
  // overwrite the live one.
  if (err == EAGAIN && isBlocking(s)) return fail(WSAETIMEDOUT);
  return platform::set_wsa_error_from_errno(err), SOCKET_ERROR;
}

// Winsock calls are not interrupted by signals: EINTR repeats the call.
template <typename Call>
auto retryOnInterrupt(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    // errno is consulted only after a negative result, because a successful call does not reset
    // it. It is left untouched for the caller to read.
    if (result >= 0 || errno != EINTR) return result;
  }
}

// For lengths that are both input and output. Zero is allowed; only null and negative values are
// refused.
bool validLength(const int* length) { return length && *length >= 0; }

// ---- Events and WSAEventSelect ----

// A WSA event: a manual-reset event on an eventfd (non-zero counter =
// signalled), so a wait can sleep in poll on it beside sockets.
class SocketEvent : public platform::HandleObject, public std::enable_shared_from_this<SocketEvent> {
 public:
  // Takes ownership of the descriptor. It is closed when the last shared_ptr goes, so a wait that
  // holds the object can still poll it after the handle was closed.
  explicit SocketEvent(int fd) : fd_(fd) {}
  ~SocketEvent() override { ::close(fd_); }
  SocketEvent(const SocketEvent&) = delete;
  SocketEvent& operator=(const SocketEvent&) = delete;

  int descriptor() const { return fd_; }
  bool waitable() const override { return true; }
  // Acquiring reads nothing from the counter, so the event stays signalled for every waiter until
  // reset is called.
  platform::WaitOutcome try_acquire() override {
    return ready() ? platform::WaitOutcome::Acquired : platform::WaitOutcome::NotReady;
  }
  bool ready() override {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Its state lives in a descriptor, not in a futex word.
  bool needs_polling() const override { return true; }
  DWORD wait_one(platform::Deadline deadline) override;

  void set() {
    const std::uint64_t one = 1;
    ssize_t written = ::write(fd_, &one, sizeof one);
    (void)written;  // a full counter is still signalled
  }
  // One read takes the whole counter back to zero, so one reset undoes any number of sets: after
  // three sets it reads 3, and the next read finds nothing.
  void reset() {
    std::uint64_t count = 0;
    ssize_t got = ::read(fd_, &count, sizeof count);
    (void)got;  // EAGAIN: it was not signalled
  }

 private:
  int fd_;
};

// One socket's tie to an event. The shared pointer keeps the event object alive while the tie
// exists, so posting to it is valid even if its handle has been closed.
struct Selection {
  std::shared_ptr<SocketEvent> event;
  // What the program asked for. `armed` is always a subset: it starts equal to the mask, loses
  // bits as they are posted and regains them in rearm.
  long mask;
  long armed;  // network events that may still be posted
  // Left out of the waits' poll set: its poll answer (a reset, a hang-up)
  // posts none of its armed events and would wake every wait at once.
  bool parked = false;
  // Example: a wait polls at generation 7, then a recv in another thread re-arms the socket as
  // generation 8. The wait's answer is out of date, and parking on it would hide the freshly armed
  // events.
  std::uint64_t generation;  // of its last arming, so a wait parks only what it polled
};

std::mutex g_selectionLock;
std::map<SOCKET, Selection> g_selections;
// One counter for all sockets: a descriptor number that is closed, reused and tied again gets a
// generation no earlier poll can have recorded.
std::uint64_t g_armings = 0;  // under g_selectionLock

void rearm(SOCKET s, long events) {
  std::lock_guard<std::mutex> lock(g_selectionLock);
  auto it = g_selections.find(s);
  if (it == g_selections.end()) return;
  // Events outside the mask are dropped, so the socket calls can re-arm without knowing what was
  // selected.
  it->second.armed |= events & it->second.mask;
  it->second.parked = false;
  it->second.generation = ++g_armings;
}

// Sockets whose sending side the process shut down: a send on them fails
// with WSAESHUTDOWN, not as a reset by the peer.
std::mutex g_shutdownLock;
std::set<SOCKET> g_sendShut;

// Poll cannot tell data from a pending connection, nor writability from a finished connect, so
// each pair shares one flag. FD_READ with FD_CLOSE becomes POLLIN with POLLRDHUP.
short pollEventsFor(long armed) {
  short events = 0;
  if (armed & (FD_READ | FD_ACCEPT)) events |= POLLIN;
  if (armed & (FD_WRITE | FD_CONNECT)) events |= POLLOUT;
  if (armed & FD_OOB) events |= POLLPRI;
  if (armed & FD_CLOSE) events |= POLLRDHUP;
  return events;
}

// Answers with every event a flag could stand for; the caller must intersect it with what is
// armed. POLLIN gives FD_READ | FD_ACCEPT (0x09), and with FD_READ | FD_CLOSE (0x21) armed only
// FD_READ (0x01) remains.
long networkEventsOf(short revents) {
  long events = 0;
  if (revents & POLLIN) events |= FD_READ | FD_ACCEPT;
  if (revents & POLLOUT) events |= FD_WRITE | FD_CONNECT;
  if (revents & POLLPRI) events |= FD_OOB;
  if (revents & (POLLRDHUP | POLLHUP)) events |= FD_CLOSE;
  if (revents & POLLERR) events |= FD_READ | FD_CONNECT | FD_CLOSE;
  return events;
}

// Empty when the handle names nothing or another kind of object. WSASetEvent and WSAResetEvent
// then fall back to the general event calls, while WSAEventSelect refuses.
std::shared_ptr<SocketEvent> socketEvent(WSAEVENT event) {
  return std::dynamic_pointer_cast<SocketEvent>(platform::find_handle(event));
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll (-1: none).
int remainingMs(bool limited, Clock::time_point deadline) {
  // Poll takes any negative time as "no limit", so a deadline already passed has to be clamped to
  // 0. Fractions are cut off: 0.9 ms left gives 0.
  if (!limited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// ---- Name lookups into storage of the calling thread ----

struct HostStorage {
  // Its names and address lists point into `buffer`, so resizing or refilling the buffer
  // invalidates an entry handed out earlier.
  hostent entry;
  std::vector<char> buffer = std::vector<char>(1024);
};
// Shared by gethostbyname and gethostbyaddr: either one overwrites the other's last result in the
// same thread.
thread_local HostStorage t_host;

struct ServiceStorage {
  servent entry;
  std::vector<char> buffer = std::vector<char>(1024);
};
// Kept apart from t_host, so a service lookup leaves the last host entry intact.
thread_local ServiceStorage t_service;

DWORD wsaErrorFromHostError(int herr, int err) {
  switch (herr) {
    case HOST_NOT_FOUND:
      return WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
      return WSATRY_AGAIN;
    case NO_RECOVERY:
      return WSANO_RECOVERY;
    case NO_DATA:
      return WSANO_DATA;
    default:
      // Reached when the resolver gave none of its four codes. lookupHost passes ENOBUFS for a
      // buffer that stayed too small, which becomes WSAENOBUFS; with no errno the answer is
      // WSANO_RECOVERY.
      return err ? static_cast<DWORD>(platform::wsa_error_from_errno(err)) : WSANO_RECOVERY;
  }
}

// Runs a *_r lookup, growing the buffer while it is too small.
template <typename Lookup>
hostent* lookupHost(Lookup lookup) {
  for (;;) {
    hostent* result = nullptr;
    int herr = 0;
    const int rc = lookup(&t_host.entry, t_host.buffer.data(), t_host.buffer.size(), &result, &herr);
    // Doubles from 1024 bytes up to 1 MiB, ten steps at most. A lookup that still does not fit
    // then falls through to the failure below instead of looping. The grown buffer is kept for the
    // thread's later lookups.
    if (rc == ERANGE && t_host.buffer.size() < (1u << 20)) {
      t_host.buffer.resize(t_host.buffer.size() * 2);
      continue;
    }
    // The *_r calls can return 0 with a null result when nothing was found, so both have to be
    // tested.
    if (rc == 0 && result) return result;
    SetLastError(wsaErrorFromHostError(herr, rc == ERANGE ? ENOBUFS : 0));
    return nullptr;
  }
}

// Successful WSAStartup calls not yet matched by WSACleanup. The socket calls here do not consult
// it.
std::atomic<int> g_startups{0};

}  // namespace

namespace platform {

int wsa_error_from_errno(int err) {
  // Zero has to be caught first, or success would fall to the catch-all after the loop.
  if (err == 0) return 0;
  for (const auto& entry : kErrnoToWsa) {
    if (entry.err == err) return static_cast<int>(entry.wsa);
  }
  // Anything else is a failure of the stack itself.
  return static_cast<int>(WSAENETDOWN);
}

int set_wsa_error_from_errno(int err) {
  const int error = wsa_error_from_errno(err);
  SetLastError(static_cast<DWORD>(error));
  return error;
}

int wsa_send_error(SOCKET s, int err) {
  // Only EPIPE is ambiguous, so other errors skip the lock. An EPIPE without a recorded shutdown
  // falls to the table and becomes WSAECONNRESET.
  if (err == EPIPE) {
    std::lock_guard<std::mutex> lock(g_shutdownLock);
    if (g_sendShut.count(s)) return static_cast<int>(WSAESHUTDOWN);
  }
  return wsa_error_from_errno(err);
}

}  // namespace platform

int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

int WSAStartup(WORD version, WSADATA* data) {
  // Errors of this call are its return value; the thread's last error is not set.
  if (!data) return static_cast<int>(WSAEFAULT);
  std::memset(data, 0, sizeof *data);
  data->wHighVersion = MAKEWORD(2, 2);
  if (LOBYTE(version) < 1) {
    data->wVersion = data->wHighVersion;
    return static_cast<int>(WSAVERNOTSUPPORTED);
  }
  // The major version is the low byte, so whole words cannot be compared: 1.3 is 0x0301,
  // numerically above 2.2, which is 0x0202. A request for 2.3 or 3.0 is granted 2.2, and one for
  // 1.1 is granted 1.1.
  const bool above = LOBYTE(version) > 2 || (LOBYTE(version) == 2 && HIBYTE(version) > 2);
  data->wVersion = above ? data->wHighVersion : version;
  std::strcpy(data->szDescription, "BSD sockets 2.2");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxUdpDg = 65507;  // 65535 less the IPv4 and UDP headers
  ++g_startups;
  return 0;
}

int WSACleanup() {
  // A plain decrement could take the count below zero when two threads clean up at once. A failed
  // exchange reloads `count`, so the loop ends either with one start-up taken off or with `count`
  // at 0, which is the error case.
  int count = g_startups.load();
  while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? 0 : fail(WSANOTINITIALISED);
}

int closesocket(SOCKET s) {
  {
    // Everything kept under this number has to go before the close: afterwards the kernel may give
    // the same number to a new socket, which would inherit the old tie or shutdown mark. The two
    // locks are taken in turn, never nested.
    std::lock_guard<std::mutex> lock(g_selectionLock);
    g_selections.erase(s);
  }
  {
    std::lock_guard<std::mutex> lock(g_shutdownLock);
    g_sendShut.erase(s);
  }
  platform::abort_sends(s);
  // close is not repeated after EINTR: the descriptor is gone either way.
  if (::close(fd(s)) != 0 && errno != EINTR) return failErrno();
  return 0;
}

int ioctlsocket(SOCKET s, long command, std::uint32_t* argument) {
  if (!argument) return fail(WSAEFAULT);
  if (command == static_cast<long>(FIONBIO)) {
    const int flags = ::fcntl(fd(s), F_GETFL);
    if (flags < 0) return failErrno();
    if (!*argument) {
      // A socket tied to an event stays non-blocking, as on Windows.
      std::lock_guard<std::mutex> lock(g_selectionLock);
      if (g_selections.count(s)) return fail(WSAEINVAL);
    }
    // Only the blocking bit changes; the other status flags are written back as they were read.
    const int wanted = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd(s), F_SETFL, wanted) == 0 ? 0 : failErrno();
  }
  if (command == static_cast<long>(FIONREAD)) {
    int waiting = 0;
    if (::ioctl(fd(s), FIONREAD, &waiting) != 0) return failErrno();
    *argument = static_cast<std::uint32_t>(std::max(waiting, 0));
    return 0;
  }
  return fail(WSAEINVAL);
}

WSAEVENT WSACreateEvent() {
  // The event starts unsignalled. EFD_NONBLOCK is what lets reset on an unsignalled event, and set
  // on a full counter, return instead of sleeping.
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    platform::set_wsa_error_from_errno(errno);
    return WSA_INVALID_EVENT;
  }
  return platform::insert_handle(std::make_shared<SocketEvent>(efd));
}

BOOL WSACloseEvent(WSAEVENT event) {
  // Unties the event's sockets first; otherwise the selections would keep the object and its
  // descriptor alive after the handle is gone. The sockets themselves stay non-blocking.
  if (std::shared_ptr<SocketEvent> e = socketEvent(event)) {
    std::lock_guard<std::mutex> lock(g_selectionLock);
    for (auto it = g_selections.begin(); it != g_selections.end();) {
      it = it->second.event == e ? g_selections.erase(it) : std::next(it);
    }
  }
  return CloseHandle(event);
}

// Winsock's event calls are the kernel's event calls: an event of
// CreateEventA may be given too.
BOOL WSASetEvent(WSAEVENT event) {
  std::shared_ptr<SocketEvent> e = socketEvent(event);
  if (!e) return SetEvent(event);
  e->set();
  return TRUE;
}

BOOL WSAResetEvent(WSAEVENT event) {
  std::shared_ptr<SocketEvent> e = socketEvent(event);
  if (!e) return ResetEvent(event);
  e->reset();
  return TRUE;
}

int WSAEventSelect(SOCKET s, WSAEVENT event, long mask) {
  struct stat st;
  // fstat weeds out descriptors that are open but no sockets, such as an eventfd.
  if (::fstat(fd(s), &st) != 0 || !S_ISSOCK(st.st_mode)) return fail(WSAENOTSOCK);
  std::shared_ptr<SocketEvent> e;
  // A null event or an empty mask leaves `e` empty, which is the request to untie the socket.
  if (event && mask != 0) {
    e = socketEvent(event);
    // An event from CreateEventA will not do here: sleepAndPost finds tied sockets by comparing
    // SocketEvent pointers and would never post to another kind.
    if (!e) return fail(WSAEINVAL);
  }
  std::lock_guard<std::mutex> lock(g_selectionLock);
  if (!e) {
    g_selections.erase(s);
    return 0;
  }
  const int flags = ::fcntl(fd(s), F_GETFL);
  if (flags < 0 || ::fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) != 0) return failErrno();
  // Replaces an earlier tie as a whole, with every event in the new mask armed. Data that arrived
  // before this call is still posted, since poll reports the present state and not changes.
  g_selections[s] = Selection{std::move(e), mask, mask, false, ++g_armings};
  return 0;
}

namespace {

// Sleeps in poll on the unsignalled WSA events of a wait and the sockets
// tied to them, then posts the network events that occurred (each once
// until it is re-enabled). A wait with other objects too sleeps in slices,
// since their state changes without a descriptor to poll.
bool sleepAndPost(const std::vector<std::shared_ptr<platform::HandleObject>>& objects, int timeoutMs) {
  // Event descriptors come first and sockets after them, so sockets[i] matches fds[firstSocket +
  // i] when the answers are read.
  std::vector<pollfd> fds;
  std::vector<SocketEvent*> listed;
  bool sliced = false;
  for (const auto& object : objects) {
    auto* e = dynamic_cast<SocketEvent*>(object.get());
    if (!e) {
      sliced = true;
      continue;
    }
    listed.push_back(e);
    fds.push_back(pollfd{e->descriptor(), POLLIN, 0});
  }
  const std::size_t firstSocket = fds.size();
  std::vector<std::pair<SOCKET, std::uint64_t>> sockets;  // with the generation polled
  {
    std::lock_guard<std::mutex> lock(g_selectionLock);
    for (const auto& [s, selection] : g_selections) {
      // A socket with nothing armed must be left out rather than polled for no events: poll would
      // still report its errors and hang-ups and return at once.
      if (!selection.armed || selection.parked ||
          std::find(listed.begin(), listed.end(), selection.event.get()) == listed.end())
        continue;
      fds.push_back(pollfd{fd(s), pollEventsFor(selection.armed), 0});
      sockets.emplace_back(s, selection.generation);
    }
  }
  constexpr int kSliceMs = 5;
  // With a mutex in the list, a time of 200 or -1 becomes 5 ms, while 3 stays 3 and 0 stays 0. The
  // loop in waitObjects makes up the rest of the time.
  if (sliced && (timeoutMs < 0 || timeoutMs > kSliceMs)) timeoutMs = kSliceMs;
  // The lock is not held while sleeping, so other threads can use their sockets meanwhile. EINTR
  // is no failure: nothing is posted, and waitObjects checks the time left and sleeps again.
  if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
    platform::set_wsa_error_from_errno(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(g_selectionLock);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const short revents = fds[firstSocket + i].revents;
    const long occurred = networkEventsOf(revents);
    // The socket may have been closed or tied anew during the poll, so it is looked up again
    // instead of keeping a reference from before.
    auto it = g_selections.find(sockets[i].first);
    if (it == g_selections.end()) continue;
    Selection& selection = it->second;
    // Example: with only FD_OOB armed, a hang-up reads as FD_CLOSE, matches nothing and parks the
    // socket.
    if (!(selection.armed & occurred)) {
      // Poll answers errors and hang-ups whatever was asked: until a call
      // re-arms the socket, nothing it could post will come.
      if (revents && selection.generation == sockets[i].second) selection.parked = true;
      continue;
    }
    // Without this, unread data would signal the event again right after the program reset it. No
    // socket call re-arms FD_CONNECT or FD_CLOSE, so those are posted once for each
    // WSAEventSelect.
    selection.armed &= ~occurred;
    selection.event->set();
  }
  return true;
}

DWORD waitObjects(const std::vector<std::shared_ptr<platform::HandleObject>>& objects, bool waitAll, DWORD timeoutMs) {
  const bool limited = timeoutMs != WSA_INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  // The first pass polls without sleeping, so data already waiting on a
  // socket is posted before the objects are looked at.
  int sleepMs = 0;
  for (;;) {
    if (!sleepAndPost(objects, sleepMs)) return WSA_WAIT_FAILED;
    const DWORD taken = platform::try_wait_objects(objects, waitAll);
    if (taken != WAIT_TIMEOUT) return taken;
    // Checked after the objects, so a time-out of 0 still makes one full pass and can succeed.
    // When less than a millisecond is left, the loop polls without sleeping until the deadline has
    // really passed.
    if (limited && Clock::now() >= deadline) return WSA_WAIT_TIMEOUT;
    sleepMs = remainingMs(limited, deadline);
  }
}

}  // namespace

// Goes through waitObjects so that a wait on this event alone also posts for the sockets tied to
// it. A finite deadline is capped at 0x7FFFFFFF ms, which keeps it from turning into WSA_INFINITE.
// shared_from_this needs the object to be owned by a shared_ptr, as WSACreateEvent makes it.
DWORD SocketEvent::wait_one(platform::Deadline deadline) {
  const auto left =
      deadline == platform::Deadline::max()
          ? WSA_INFINITE
          : static_cast<DWORD>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0, 0x7FFFFFFF));
  std::vector<std::shared_ptr<platform::HandleObject>> self{shared_from_this()};
  return waitObjects(self, false, left);
}

DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeoutMs, BOOL) {
  if (count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS || !events) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WSA_WAIT_FAILED;
  }
  std::vector<std::shared_ptr<platform::HandleObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    // All handles are resolved before the wait begins, and the shared pointers keep the objects
    // alive if another thread closes a handle meanwhile.
    std::shared_ptr<platform::HandleObject> object = events[i] ? platform::find_handle(events[i]) : nullptr;
    if (!object || !object->waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WSA_WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  return waitObjects(objects, waitAll != FALSE, timeoutMs);
}

int __WSAFDIsSet(SOCKET s, winsock::fd_set* set) {
  if (!set) return 0;
  // The count comes from the caller; capping it keeps the search inside the 128 entries of the
  // array.
  const std::uint32_t count = std::min(set->fd_count, winsock::kFdSetSize);
  return std::find(set->fd_array, set->fd_array + count, s) != set->fd_array + count ? 1 : 0;
}

namespace winsock {

SOCKET socket(int family, int type, int protocol) {
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    platform::set_wsa_error_from_errno(errno);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(s);
}

int bind(SOCKET s, const sockaddr* address, int length) {
  if (!address || length < 0) return fail(WSAEFAULT);
  return ::bind(fd(s), address, static_cast<socklen_t>(length)) == 0 ? 0 : failErrno();
}

int listen(SOCKET s, int backlog) { return ::listen(fd(s), backlog) == 0 ? 0 : failErrno(); }

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  if (address && !validLength(length)) return fail(WSAEFAULT), INVALID_SOCKET;
  socklen_t size = address ? static_cast<socklen_t>(*length) : 0;
  const int accepted =
      retryOnInterrupt([&] { return ::accept4(fd(s), address, address ? &size : nullptr, SOCK_CLOEXEC); });
  // Saved before rearm, whose locking may change errno. Re-arming happens on failure too, so a
  // further connection in the queue is posted by the next wait.
  const int err = errno;
  rearm(s, FD_ACCEPT);
  if (accepted < 0) return failTransfer(s, err), INVALID_SOCKET;
  // The kernel reports the full address size even when it cut the address: an IPv6 address of 28
  // bytes into a buffer of 16 yields 16, the bytes really stored.
  if (address) *length = static_cast<int>(std::min<socklen_t>(size, static_cast<socklen_t>(*length)));
  return static_cast<SOCKET>(accepted);
}

int connect(SOCKET s, const sockaddr* address, int length) {
  if (!address || length < 0) return fail(WSAEFAULT);
  if (::connect(fd(s), address, static_cast<socklen_t>(length)) == 0) return 0;
  // Winsock callers expect WSAEWOULDBLOCK from a non-blocking connect, so the table's row for
  // EINPROGRESS is bypassed. The outcome follows as FD_CONNECT or through select.
  if (errno == EINPROGRESS) return fail(WSAEWOULDBLOCK);
  // retryOnInterrupt does not fit here: a second connect on the same socket would fail with
  // EALREADY while the first is under way.
  if (errno != EINTR) return failErrno();
  // An interrupted connect goes on in the background: wait for its outcome.
  pollfd p{fd(s), POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return failErrno();
  }
  // Becoming writable only tells that the attempt has ended; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &size) != 0) return failErrno();
  return err == 0 ? 0 : (platform::set_wsa_error_from_errno(err), SOCKET_ERROR);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  if (length < 0 || (!buffer && length > 0)) return fail(WSAEFAULT);
  const ssize_t got =
      retryOnInterrupt([&] { return ::recv(fd(s), buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL); });
  const int err = errno;
  // Done whatever the result was. If the call took only part of the data, the next wait finds the
  // socket still readable and posts FD_READ again.
  rearm(s, FD_READ | FD_OOB);
  return got >= 0 ? static_cast<int>(got) : failTransfer(s, err);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  if (length < 0 || (!buffer && length > 0)) return fail(WSAEFAULT);
  const ssize_t sent =
      retryOnInterrupt([&] { return ::send(fd(s), buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL); });
  if (sent >= 0) return static_cast<int>(sent);
  const int err = errno;
  // Only a send that found no room re-arms FD_WRITE. A socket is writable most of the time, so
  // re-arming after each success would signal the event over and over.
  if (err == EAGAIN) rearm(s, FD_WRITE);
  if (err == EPIPE) return fail(static_cast<DWORD>(platform::wsa_send_error(s, err)));
  return failTransfer(s, err);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
  if (length < 0 || (!buffer && length > 0) || (from && !validLength(fromLength))) return fail(WSAEFAULT);
  socklen_t size = from ? static_cast<socklen_t>(*fromLength) : 0;
  const ssize_t got = retryOnInterrupt([&] {
    return ::recvfrom(fd(s), buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL, from,
                      from ? &size : nullptr);
  });
  const int err = errno;
  rearm(s, FD_READ | FD_OOB);
  if (got < 0) return failTransfer(s, err);
  if (from) *fromLength = static_cast<int>(std::min<socklen_t>(size, static_cast<socklen_t>(*fromLength)));
  return static_cast<int>(got);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
  // A null `to` is passed on, which suits a connected socket.
  if (length < 0 || (!buffer && length > 0) || toLength < 0) return fail(WSAEFAULT);
  const ssize_t sent = retryOnInterrupt([&] {
    return ::sendto(fd(s), buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL, to,
                    static_cast<socklen_t>(toLength));
  });
  if (sent >= 0) return static_cast<int>(sent);
  const int err = errno;
  if (err == EAGAIN) rearm(s, FD_WRITE);
  if (err == EPIPE) return fail(static_cast<DWORD>(platform::wsa_send_error(s, err)));
  return failTransfer(s, err);
}

int shutdown(SOCKET s, int how) {
  if (::shutdown(fd(s), how) != 0) return failErrno();
  // Recorded only once the kernel accepted the shutdown. SHUT_RD leaves sending open and is not
  // recorded.
  if (how == SHUT_WR || how == SHUT_RDWR) {
    std::lock_guard<std::mutex> lock(g_shutdownLock);
    g_sendShut.insert(s);
  }
  return 0;
}

namespace {
template <typename Call>
int nameCall(Call call, sockaddr* address, int* length) {
  if (!address || !validLength(length)) return fail(WSAEFAULT);
  socklen_t size = static_cast<socklen_t>(*length);
  // The kernel cuts an address that does not fit but reports its full size. With 8 bytes offered
  // for a 16-byte IPv4 address, `size` comes back as 16 and the call fails, leaving *length at 8.
  if (call(address, &size) != 0) return failErrno();
  // Winsock refuses a buffer that is too small instead of cutting the address.
  if (size > static_cast<socklen_t>(*length)) return fail(WSAEFAULT);
  *length = static_cast<int>(size);
  return 0;
}
}  // namespace

int getsockname(SOCKET s, sockaddr* address, int* length) {
  return nameCall([s](sockaddr* a, socklen_t* n) { return ::getsockname(fd(s), a, n); }, address, length);
}

int getpeername(SOCKET s, sockaddr* address, int* length) {
  return nameCall([s](sockaddr* a, socklen_t* n) { return ::getpeername(fd(s), a, n); }, address, length);
}

namespace {
bool isTimeoutOption(int level, int name) {
  return level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO);
}
}  // namespace

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  if (!value || length < 0) return fail(WSAEFAULT);
  // The length tells the two forms apart: four bytes are milliseconds, while a native timeval is
  // longer and passes through unchanged below. 1500 ms becomes 1 s and 500000 µs; 0 stays "no
  // limit".
  if (isTimeoutOption(level, name) && length == static_cast<int>(sizeof(DWORD))) {
    DWORD ms;
    // Copied because a char pointer need not be aligned for a DWORD.
    std::memcpy(&ms, value, sizeof ms);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return ::setsockopt(fd(s), level, name, &tv, sizeof tv) == 0 ? 0 : failErrno();
  }
  return ::setsockopt(fd(s), level, name, value, static_cast<socklen_t>(length)) == 0 ? 0 : failErrno();
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  if (!value || !validLength(length)) return fail(WSAEFAULT);
  if (isTimeoutOption(level, name) && *length == static_cast<int>(sizeof(DWORD))) {
    timeval tv{};
    socklen_t size = sizeof tv;
    if (::getsockopt(fd(s), level, name, &tv, &size) != 0) return failErrno();
    // The reverse of setsockopt: 1 s and 500000 µs give 1500. Parts of a millisecond are dropped.
    const DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    std::memcpy(value, &ms, sizeof ms);
    return 0;
  }
  socklen_t size = static_cast<socklen_t>(*length);
  if (::getsockopt(fd(s), level, name, value, &size) != 0) return failErrno();
  *length = static_cast<int>(size);
  return 0;
}

int gethostname(char* name, int length) {
  char own[HOST_NAME_MAX + 1] = {};
  if (!name || length <= 0) return fail(WSAEFAULT);
  if (::gethostname(own, sizeof own - 1) != 0) return failErrno();
  const std::size_t size = std::strlen(own);
  // Counts the terminator: a name of 8 characters needs a length of at least 9. Nothing is written
  // when it does not fit.
  if (size + 1 > static_cast<std::size_t>(length)) return fail(WSAEFAULT);
  std::memcpy(name, own, size + 1);
  return 0;
}

hostent* gethostbyname(const char* name) {
  if (!name) return fail(WSAEFAULT), nullptr;
  return lookupHost([name](hostent* entry, char* buffer, std::size_t size, hostent** result, int* herr) {
    return ::gethostbyname_r(name, entry, buffer, size, result, herr);
  });
}

hostent* gethostbyaddr(const char* address, int length, int type) {
  if (!address || length < 0) return fail(WSAEFAULT), nullptr;
  return lookupHost([=](hostent* entry, char* buffer, std::size_t size, hostent** result, int* herr) {
    return ::gethostbyaddr_r(address, static_cast<socklen_t>(length), type, entry, buffer, size, result, herr);
  });
}

servent* getservbyname(const char* name, const char* protocol) {
  if (!name) return fail(WSAEFAULT), nullptr;
  // The same growing loop as lookupHost, written out because getservbyname_r has no separate
  // resolver error; every failure becomes WSANO_DATA.
  for (;;) {
    servent* result = nullptr;
    const int rc =
        ::getservbyname_r(name, protocol, &t_service.entry, t_service.buffer.data(), t_service.buffer.size(), &result);
    if (rc == ERANGE && t_service.buffer.size() < (1u << 20)) {
      t_service.buffer.resize(t_service.buffer.size() * 2);
      continue;
    }
    if (rc == 0 && result) return result;
    return fail(WSANO_DATA), nullptr;
  }
}

std::uint32_t inet_addr(const char* text) { return text ? ::inet_addr(text) : INADDR_NONE; }

int select(fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const timeval* timeout) {
  fd_set* const sets[3] = {readSet, writeSet, errorSet};
  const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
  // An error or hang-up counts as readable because a receive would then return at once instead of
  // blocking. Errors also mark the error set.
  const short ready[3] = {POLLIN | POLLHUP | POLLERR | POLLRDHUP, POLLOUT, POLLPRI | POLLERR};
  std::vector<pollfd> fds;
  // Gives each socket one pollfd, however many sets name it, so its wanted events add up. The
  // reference holds only until the next push_back; after the poll every socket is found, and
  // nothing is added.
  auto slot = [&fds](SOCKET s) -> pollfd& {
    for (pollfd& p : fds) {
      if (p.fd == fd(s)) return p;
    }
    fds.push_back(pollfd{fd(s), 0, 0});
    return fds.back();
  };
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    sets[k]->fd_count = std::min(sets[k]->fd_count, kFdSetSize);
    for (std::uint32_t i = 0; i < sets[k]->fd_count; ++i) slot(sets[k]->fd_array[i]).events |= wanted[k];
  }
  if (fds.empty()) return fail(WSAEINVAL);

  const bool limited = timeout != nullptr;
  // A fixed deadline lets a poll interrupted by a signal resume with the time left instead of
  // starting the full time-out again.
  Clock::time_point deadline = Clock::now();
  if (limited) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
    deadline += std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  }
  int polled;
  while ((polled = ::poll(fds.data(), fds.size(), remainingMs(limited, deadline))) < 0) {
    if (errno != EINTR) return failErrno();
  }
  for (const pollfd& p : fds) {
    // One closed descriptor fails the whole call, before any set has been thinned out.
    if (p.revents & POLLNVAL) return fail(WSAENOTSOCK);
  }
  int count = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    // Compacts the set in place, keeping its order. `kept` never passes `i`, so no entry is
    // overwritten before it is read; on a time-out every set ends up empty.
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < sets[k]->fd_count; ++i) {
      const SOCKET s = sets[k]->fd_array[i];
      if (slot(s).revents & ready[k]) sets[k]->fd_array[kept++] = s;
    }
    sets[k]->fd_count = kept;
    // A socket that is ready in two sets counts twice.
    count += static_cast<int>(kept);
  }
  return count;
}

}  // namespace winsock
