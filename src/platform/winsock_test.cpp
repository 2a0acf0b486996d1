/*
 * Drives the Winsock-style calls against real loopback sockets and checks what a Windows program
 * would see: return values, last-error numbers and event states. Pair holds a listener with a
 * connected client and server, and Event owns one event handle, so leaving a test's scope closes
 * them. The last error is a single slot, so a check of it has to come before another call that may
 * overwrite it. Short waits show that nothing is posted, while waits of seconds are only ceilings.
 * The send tests take the ticket from queue_send, wait for its event and then ask send_outcome for
 * the result.
 */
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/sync_objects.h"

namespace {

// The error constants are DWORD while the calls return int; the cast keeps EXPECT_EQ from
// comparing signed with unsigned.
int wsa(DWORD number) { return static_cast<int>(number); }

// A connected TCP pair on loopback; every socket is closed at the end.
struct Pair {
  // INVALID_SOCKET means not open. A test that closes one of these itself must put INVALID_SOCKET
  // back, or the destructor closes a number that may already belong to another socket.
  SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;

  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
  // connect. EXPECT is used because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  Pair() {
    listener = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    EXPECT_EQ(0, winsock::bind(listener, reinterpret_cast<sockaddr*>(&address), length));
    EXPECT_EQ(0, winsock::listen(listener, 4));
    EXPECT_EQ(0, winsock::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    bound = address;
  }
  // Connecting before accepting works on one thread because the kernel completes the handshake
  // into the listener's backlog. A failed ASSERT leaves only this helper, and the calling test
  // goes on.
  void connect() {
    client = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, winsock::connect(client, reinterpret_cast<const sockaddr*>(&bound), sizeof bound));
    server = winsock::accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, server);
  }
  ~Pair() {
    for (SOCKET s : {listener, client, server}) {
      if (s != INVALID_SOCKET) closesocket(s);
    }
  }
  // The initializer runs before the constructor's body, so the address stored there is kept.
  sockaddr_in bound{};
};

// Checks a table of errno values. The mapping is not one to one: EPIPE and ECONNRESET both become
// WSAECONNRESET.
TEST(Winsock, ErrnoMapsToWinsockNumbers) {
  const struct {
    int err;
    DWORD expected;
  } cases[] = {
      {ECONNREFUSED, WSAECONNREFUSED},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ETIMEDOUT, WSAETIMEDOUT},
      {EAGAIN, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEINPROGRESS},
      {EBADF, WSAENOTSOCK},
      {EADDRINUSE, WSAEADDRINUSE},
      {ENOMEM, WSAENOBUFS},
      {EINTR, WSAEINTR},
      {EINVAL, WSAEINVAL},
      {ENOSYS, WSAENETDOWN},
      {0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsa(c.expected), platform::wsa_error_from_errno(c.err)) << c.err;
    // Zero stands for no error, so no message text is asked of it.
    if (c.expected) {
      EXPECT_NE(nullptr, platform::win_error_text(c.expected)) << c.expected;
    }
  }
  platform::set_wsa_error_from_errno(ECONNREFUSED);
  EXPECT_EQ(wsa(WSAECONNREFUSED), WSAGetLastError());
  EXPECT_EQ(WSAECONNREFUSED, GetLastError());  // one slot, as on Windows
}

// MAKEWORD puts the major version in the low byte, so MAKEWORD(2, 0) is version 2.0. A lower
// supported request is granted as asked, a higher one such as 3.1 is cut to 2.2, and 0.9 is
// refused.
TEST(Winsock, StartupGrantsAtMostTwoPointTwo) {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 0), &data));
  EXPECT_EQ(MAKEWORD(2, 0), data.wVersion);
  EXPECT_EQ(MAKEWORD(2, 2), data.wHighVersion);
  EXPECT_STRNE("", data.szDescription);
  EXPECT_EQ(65507, data.iMaxUdpDg);
  ASSERT_EQ(0, WSAStartup(MAKEWORD(3, 1), &data));
  EXPECT_EQ(MAKEWORD(2, 2), data.wVersion);
  EXPECT_EQ(wsa(WSAVERNOTSUPPORTED), WSAStartup(MAKEWORD(0, 9), &data));

  // Start-ups are counted. Two of the three calls above succeeded, so two clean-ups succeed and
  // the third has nothing left to undo.
  EXPECT_EQ(0, WSACleanup());
  EXPECT_EQ(0, WSACleanup());
  EXPECT_EQ(SOCKET_ERROR, WSACleanup());
  EXPECT_EQ(wsa(WSANOTINITIALISED), WSAGetLastError());
}

TEST(Winsock, SocketsAreNotInheritedAndClosedHandlesAreNotSockets) {
  const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  // Close-on-exec is what keeps the descriptor out of programs this process starts.
  EXPECT_TRUE(::fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(0, closesocket(s));
  // No descriptor is opened after the first close, so the number is still unused here and for the
  // recv below.
  EXPECT_EQ(SOCKET_ERROR, closesocket(s));
  EXPECT_EQ(wsa(WSAENOTSOCK), WSAGetLastError());
  char byte;
  EXPECT_EQ(SOCKET_ERROR, winsock::recv(s, &byte, 1, 0));
  EXPECT_EQ(wsa(WSAENOTSOCK), WSAGetLastError());
}

TEST(Winsock, ReceiveTimeOutInMillisecondsGivesTimedOut) {
  Pair pair;
  pair.connect();
  // Winsock takes this time-out as a DWORD of milliseconds, where the POSIX option takes a
  // timeval.
  const DWORD ms = 150;
  ASSERT_EQ(0,
            winsock::setsockopt(pair.client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms));
  DWORD back = 0;
  int length = sizeof back;
  ASSERT_EQ(0, winsock::getsockopt(pair.client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&back), &length));
  // Anything from 140 to 160 passes.
  EXPECT_NEAR(ms, back, 10);  // the kernel keeps it in clock ticks
  char buffer[4];
  EXPECT_EQ(SOCKET_ERROR, winsock::recv(pair.client, buffer, sizeof buffer, 0));
  EXPECT_EQ(wsa(WSAETIMEDOUT), WSAGetLastError());

  // A non-blocking socket says it would block instead.
  std::uint32_t on = 1;
  ASSERT_EQ(0, ioctlsocket(pair.client, static_cast<long>(FIONBIO), &on));
  EXPECT_EQ(SOCKET_ERROR, winsock::recv(pair.client, buffer, sizeof buffer, 0));
  EXPECT_EQ(wsa(WSAEWOULDBLOCK), WSAGetLastError());
  // An unknown command has to be refused with an error and not passed over.
  EXPECT_EQ(SOCKET_ERROR, ioctlsocket(pair.client, 0x7777, &on));
  EXPECT_EQ(wsa(WSAEINVAL), WSAGetLastError());
}

TEST(Winsock, SendingToAClosedPeerFailsWithoutSignal) {
  Pair pair;
  pair.connect();
  closesocket(pair.server);
  pair.server = INVALID_SOCKET;
  const std::string data(4096, 'x');
  int result = 0;
  // The first sends can succeed, since the kernel accepts the bytes before the closed peer's reset
  // comes back. The pause of 1 ms gives the reset time to arrive, and 100 rounds bound the loop if
  // it never does.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
    result = winsock::send(pair.client, data.data(), static_cast<int>(data.size()), 0);
    if (result != SOCKET_ERROR) ::usleep(1000);
  }
  ASSERT_EQ(SOCKET_ERROR, result);  // and the process is still here: no SIGPIPE
  // Depending on timing the kernel reports a reset or a broken pipe; both have to come out as this
  // number.
  EXPECT_EQ(wsa(WSAECONNRESET), WSAGetLastError());
}

TEST(Winsock, SelectKeepsReadySocketsInOrder) {
  Pair first, second;
  first.connect();
  second.connect();
  ASSERT_EQ(1, winsock::send(second.client, "a", 1, 0));
  // This fd_set is a counted array and not a bit mask. Select rewrites it in place: of three
  // sockets only the one at index 1 is ready, so it moves to index 0 and the count drops to 1.
  winsock::fd_set reads{};
  reads.fd_count = 3;
  reads.fd_array[0] = first.server;
  reads.fd_array[1] = second.server;
  reads.fd_array[2] = second.listener;
  timeval wait{5, 0};
  ASSERT_EQ(1, winsock::select(&reads, nullptr, nullptr, &wait));
  ASSERT_EQ(1u, reads.fd_count);
  EXPECT_EQ(second.server, reads.fd_array[0]);
  EXPECT_EQ(1, __WSAFDIsSet(second.server, &reads));
  EXPECT_EQ(0, __WSAFDIsSet(first.server, &reads));

  // Nothing ready: 0 after the time-out; no sets at all: WSAEINVAL.
  reads.fd_count = 1;
  reads.fd_array[0] = first.server;
  winsock::fd_set writes{};
  // 100000 microseconds, a tenth of a second.
  timeval brief{0, 100000};
  EXPECT_EQ(0, winsock::select(&reads, &writes, nullptr, &brief));
  EXPECT_EQ(0u, reads.fd_count);
  // The call before emptied `reads`, and `writes` never held a socket, so the same arguments now
  // name no socket at all.
  EXPECT_EQ(SOCKET_ERROR, winsock::select(&reads, &writes, nullptr, &brief));
  EXPECT_EQ(wsa(WSAEINVAL), WSAGetLastError());
}

TEST(Winsock, NameLookupsOfLoopback) {
  const hostent* entry = winsock::gethostbyname("localhost");
  ASSERT_NE(nullptr, entry);
  ASSERT_EQ(AF_INET, entry->h_addrtype);
  in_addr first;
  // The list holds plain char pointers to address bytes in network order; copying them avoids
  // relying on their alignment.
  std::memcpy(&first, entry->h_addr_list[0], sizeof first);
  EXPECT_STREQ("127.0.0.1", inet_ntoa(first));

  EXPECT_EQ(nullptr, winsock::gethostbyname("no-such-host.invalid"));
  // The resolver's answer depends on the machine's network, so any number in the host-lookup range
  // is accepted.
  EXPECT_GE(WSAGetLastError(), wsa(WSAHOST_NOT_FOUND));
  EXPECT_LE(WSAGetLastError(), wsa(WSANO_DATA));
  EXPECT_EQ(nullptr, winsock::getservbyname("no-such-service", "tcp"));
  EXPECT_EQ(wsa(WSANO_DATA), WSAGetLastError());

  // One byte has room for the terminator only, so no host name fits.
  char tiny[1];
  EXPECT_EQ(SOCKET_ERROR, winsock::gethostname(tiny, sizeof tiny));
  EXPECT_EQ(wsa(WSAEFAULT), WSAGetLastError());
  char name[256];
  EXPECT_EQ(0, winsock::gethostname(name, sizeof name));
}

// The layer remembers its own shutdowns: sending after one is no reset by the peer.
TEST(Winsock, SendingAfterOwnShutdownFailsAsShutDown) {
  Pair pair;
  pair.connect();
  ASSERT_EQ(0, winsock::shutdown(pair.client, SHUT_WR));
  EXPECT_EQ(SOCKET_ERROR, winsock::send(pair.client, "x", 1, 0));
  EXPECT_EQ(wsa(WSAESHUTDOWN), WSAGetLastError());
  platform::SendTicket ticket = 0;
  std::uint32_t sent = 0;
  // The queue is empty, so queue_send tries the socket at once and returns the error directly; no
  // ticket is issued.
  EXPECT_EQ(wsa(WSAESHUTDOWN), platform::queue_send(pair.client, "x", 1, 1024, nullptr, &ticket, &sent));
  // Receiving still works after shutting down only the sending side.
  ASSERT_EQ(1, winsock::send(pair.server, "y", 1, 0));
  char c = 0;
  EXPECT_EQ(1, winsock::recv(pair.client, &c, 1, 0));

  // A later socket with the same number starts without the shutdown.
  const SOCKET old = pair.client;
  // POSIX hands out the lowest free descriptor, so the next socket gets the number just released.
  // The ASSERT on `old` confirms it, as the check means nothing with a different number.
  closesocket(pair.client);
  pair.client = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(old, pair.client);
  // Nobody accepts this connection. The listener's backlog completes it, and the one byte sent
  // stays in kernel buffers.
  ASSERT_EQ(0, winsock::connect(pair.client, reinterpret_cast<const sockaddr*>(&pair.bound), sizeof pair.bound));
  EXPECT_EQ(1, winsock::send(pair.client, "z", 1, 0));
}

// ---- WSAEventSelect ----

struct Event {
  // The handle is closed exactly once by the destructor, so an Event must not be copied.
  WSAEVENT handle = WSACreateEvent();
  ~Event() { WSACloseEvent(handle); }
};

DWORD waitFor(WSAEVENT event, DWORD ms) { return WSAWaitForMultipleEvents(1, &event, FALSE, ms, FALSE); }

TEST(WinsockEvents, SetResetAndWaitOnSeveral) {
  Event a, b;
  // The position in this array matters: a wait for any event returns WSA_WAIT_EVENT_0 plus the
  // index, so b answers with 1.
  const WSAEVENT both[] = {a.handle, b.handle};
  EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(2, both, FALSE, 20, FALSE));
  ASSERT_TRUE(WSASetEvent(b.handle));
  EXPECT_EQ(WSA_WAIT_EVENT_0 + 1, WSAWaitForMultipleEvents(2, both, FALSE, 0, FALSE));
  // With only b set, a wait for all still times out, and b remains set for the next one.
  EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(2, both, TRUE, 20, FALSE));
  ASSERT_TRUE(WSASetEvent(a.handle));
  EXPECT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(2, both, TRUE, 0, FALSE));
  // Manual reset: still set until reset.
  EXPECT_EQ(WSA_WAIT_EVENT_0, waitFor(a.handle, 0));
  ASSERT_TRUE(WSAResetEvent(a.handle));
  EXPECT_EQ(WSA_WAIT_TIMEOUT, waitFor(a.handle, 0));

  // An empty list and an invalid handle are errors, reported at once and not as a time-out.
  EXPECT_EQ(WSA_WAIT_FAILED, WSAWaitForMultipleEvents(0, both, FALSE, 0, FALSE));
  const WSAEVENT none[] = {WSA_INVALID_EVENT};
  EXPECT_EQ(WSA_WAIT_FAILED, WSAWaitForMultipleEvents(1, none, FALSE, 0, FALSE));
}

TEST(WinsockEvents, NetworkEventsArePostedOnceUntilReenabled) {
  Pair pair;
  Event accepting;
  ASSERT_EQ(0, WSAEventSelect(pair.listener, accepting.handle, FD_ACCEPT));
  EXPECT_EQ(WSA_WAIT_TIMEOUT, waitFor(accepting.handle, 20));
  pair.client = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, winsock::connect(pair.client, reinterpret_cast<const sockaddr*>(&pair.bound), sizeof pair.bound));
  EXPECT_EQ(WSA_WAIT_EVENT_0, waitFor(accepting.handle, 5000));
  pair.server = winsock::accept(pair.listener, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, pair.server);

  Event reading;
  ASSERT_EQ(0, WSAEventSelect(pair.server, reading.handle, FD_READ | FD_CLOSE));
  // The socket is non-blocking now and cannot be switched back while tied.
  std::uint32_t off = 0;
  EXPECT_EQ(SOCKET_ERROR, ioctlsocket(pair.server, static_cast<long>(FIONBIO), &off));
  EXPECT_EQ(WSA_WAIT_TIMEOUT, waitFor(reading.handle, 20));
  ASSERT_EQ(3, winsock::send(pair.client, "abc", 3, 0));
  EXPECT_EQ(WSA_WAIT_EVENT_0, waitFor(reading.handle, 5000));
  WSAResetEvent(reading.handle);
  // Not read yet: FD_READ is not posted again until recv.
  EXPECT_EQ(WSA_WAIT_TIMEOUT, waitFor(reading.handle, 20));
  char buffer[8];
  // This takes all three bytes. It re-enables FD_READ, but with nothing left to read no new event
  // is posted.
  EXPECT_EQ(3, winsock::recv(pair.server, buffer, sizeof buffer, 0));
  EXPECT_EQ(WSA_WAIT_TIMEOUT, waitFor(reading.handle, 20));

  closesocket(pair.client);
  pair.client = INVALID_SOCKET;
  EXPECT_EQ(WSA_WAIT_EVENT_0, waitFor(reading.handle, 5000));
  // Zero bytes is the orderly end of the stream, not an error.
  EXPECT_EQ(0, winsock::recv(pair.server, buffer, sizeof buffer, 0));

  // Untied, the socket posts nothing more.
  WSAResetEvent(reading.handle);
  // An event mask of 0 cancels the association.
  ASSERT_EQ(0, WSAEventSelect(pair.server, WSA_INVALID_EVENT, 0));
  EXPECT_EQ(WSA_WAIT_TIMEOUT, waitFor(reading.handle, 20));

  EXPECT_EQ(SOCKET_ERROR, WSAEventSelect(0x7FFFFFF0u, reading.handle, FD_READ));
  EXPECT_EQ(wsa(WSAENOTSOCK), WSAGetLastError());
}

// CPU time of the calling thread.
std::chrono::microseconds threadCpu() {
  // RUSAGE_THREAD leaves out other threads of the process, such as the send writer, which would
  // blur the measurement.
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A reset socket answers every poll at once with error and hang-up. A wait
// whose armed events that answer cannot post sleeps out its time instead of
// spinning, and the socket posts again once a call re-arms it.
TEST(WinsockEvents, AResetSocketDoesNotSpinTheWait) {
  const long all = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
  const struct {
    const char* name;
    long mask;
    // Makes the socket post again after the quiet wait. The first case selects FD_CLOSE as well,
    // which the reset can answer; the second calls recv, whose failure re-enables FD_READ.
    std::function<void(SOCKET, WSAEVENT)> rearm;
  } cases[] = {
      {"out-of-band data only", FD_OOB,
       [](SOCKET s, WSAEVENT e) { ASSERT_EQ(0, WSAEventSelect(s, e, FD_OOB | FD_CLOSE)); }},
      {"every event", all,
       [](SOCKET s, WSAEVENT) {
         char c;
         EXPECT_EQ(SOCKET_ERROR, winsock::recv(s, &c, 1, 0));
         EXPECT_EQ(wsa(WSAECONNRESET), WSAGetLastError());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.connect();
    Event event;
    ASSERT_EQ(0, WSAEventSelect(pair.client, event.handle, c.mask));
    // Lingering switched on with a time of zero makes close send a reset instead of the normal end
    // of stream.
    const linger reset{1, 0};
    ASSERT_EQ(0, winsock::setsockopt(pair.server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                                     sizeof reset));
    closesocket(pair.server);
    pair.server = INVALID_SOCKET;
    // Take what the reset posts (read, write, close for the full mask).
    for (int i = 0; i < 10 && waitFor(event.handle, 100) == WSA_WAIT_EVENT_0; ++i) WSAResetEvent(event.handle);

    const auto before = threadCpu();
    EXPECT_EQ(WSA_WAIT_TIMEOUT, waitFor(event.handle, 500));
    // A bound on work, not on time: a spinning wait burns all of its half second.
    EXPECT_LT((threadCpu() - before).count(), 50000) << "microseconds of CPU";

    c.rearm(pair.client, event.handle);
    EXPECT_EQ(WSA_WAIT_EVENT_0, waitFor(event.handle, 5000));
  }
}

TEST(WinsockEvents, OneWaitCoversSocketsAndKernelEvents) {
  Pair pair;
  pair.connect();
  Event reading;
  ASSERT_EQ(0, WSAEventSelect(pair.server, reading.handle, FD_READ | FD_CLOSE));
  // The second argument chooses manual reset: `named` is cleared by the wait that takes it,
  // `manual` stays set until it is reset.
  const HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "Global\\WinsockWaitAbort");
  const HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const WSAEVENT list[] = {reading.handle, named, manual};
  EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(3, list, FALSE, 20, FALSE));

  // Set from another thread while the wait sleeps.
  std::thread setter([named] {
    // Gives the main thread time to be asleep in its wait, so that the wake-up is tested and not
    // an event already set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(named);
  });
  EXPECT_EQ(WSA_WAIT_EVENT_0 + 1, WSAWaitForMultipleEvents(3, list, FALSE, 5000, FALSE));
  setter.join();
  // The auto-reset event it returned was taken.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(named, 0));

  // Data waiting beats both events; neither is taken.
  SetEvent(named);
  SetEvent(manual);
  ASSERT_EQ(1, winsock::send(pair.client, "x", 1, 0));
  // The wait below has a time-out of 0, so the byte must have crossed the loopback before it
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(3, list, FALSE, 0, FALSE));
  // This wait clears `named` again, which is why it is set once more before the wait for all.
  // `manual` and the unread byte still count as set there.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(named, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  // Wait-all over both kinds.
  SetEvent(named);
  EXPECT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(3, list, TRUE, 0, FALSE));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(named, 0));
  // Winsock's set and reset work on kernel events too; closing a WSA event
  // closes its handle.
  EXPECT_TRUE(WSASetEvent(named));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(named, 0));
  const WSAEVENT extra = WSACreateEvent();
  EXPECT_TRUE(WSACloseEvent(extra));
  // Failing to close it a second time shows that WSACloseEvent released the handle itself.
  EXPECT_FALSE(CloseHandle(extra));
  CloseHandle(named);
  CloseHandle(manual);
}

// ---- Overlapped sends ----

TEST(WinsockSends, QueuedSendsKeepTheirOrderAcrossThreads) {
  Pair pair;
  pair.connect();
  // 2 senders times 12 frames of 256 KiB make 6 MiB, meant to outrun the slow reader so that
  // frames get queued.
  constexpr std::uint32_t kFrame = 256 * 1024;
  constexpr int kFramesEach = 12;
  std::atomic<int> failures{0};
  auto sender = [&](char fill) {
    std::vector<char> frame(kFrame, fill);
    for (int i = 0; i < kFramesEach; ++i) {
      const WSAEVENT done = WSACreateEvent();
      platform::SendTicket ticket = 0;
      std::uint32_t sent = 0;
      // The largest size_t as bound means queue_send never answers WSAEWOULDBLOCK here. A result
      // of 0 means the frame was written at once and `done` is not used; ERROR_IO_PENDING means
      // the rest was queued and `ticket` is valid.
      const int rc =
          platform::queue_send(pair.server, frame.data(), kFrame, static_cast<std::size_t>(-1), done, &ticket, &sent);
      if (rc == static_cast<int>(ERROR_IO_PENDING)) {
        // The caller's bytes may change at once: the queue holds a copy.
        std::fill(frame.begin(), frame.end(), '?');
        if (WSAWaitForMultipleEvents(1, &done, FALSE, 10000, FALSE) != WSA_WAIT_EVENT_0) ++failures;
        int error = -1;
        // The outcome is recorded before the event is set, so it must be ready now. `sent` counts
        // the whole frame, including bytes written before the rest was queued.
        if (!platform::send_outcome(ticket, &sent, &error) || error != 0 || sent != kFrame) ++failures;
        std::fill(frame.begin(), frame.end(), fill);
      } else if (rc != 0 || sent != kFrame) {
        ++failures;
      }
      WSACloseEvent(done);
    }
  };
  std::thread a(sender, 'a'), b(sender, 'b');
  // A slow reader: every frame must arrive whole, never mixed with another.
  std::vector<char> frame(kFrame);
  int framesOf[2] = {0, 0};
  for (int f = 0; f < 2 * kFramesEach; ++f) {
    std::uint32_t got = 0;
    while (got < kFrame) {
      // Reads stop at the frame's end, so the next frame starts at index 0. At 7000 bytes a call,
      // 262144 bytes take at least 38 calls.
      const int n = winsock::recv(pair.client, frame.data() + got,
                                  static_cast<int>(std::min<std::uint32_t>(kFrame - got, 7000)), 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::uint32_t>(n);
    }
    // Also guards the index below: 'a' counts in slot 0, 'b' in slot 1, and another byte would
    // fall outside the array.
    ASSERT_TRUE(frame.front() == 'a' || frame.front() == 'b');
    EXPECT_EQ(kFrame, static_cast<std::uint32_t>(std::count(frame.begin(), frame.end(), frame.front()))) << f;
    ++framesOf[frame.front() - 'a'];
    if (f % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  a.join();
  b.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kFramesEach, framesOf[0]);
  EXPECT_EQ(kFramesEach, framesOf[1]);
  // Written bytes are subtracted before a send is reported finished, so once both senders are done
  // nothing may remain.
  EXPECT_EQ(0u, platform::queued_send_bytes(pair.server));
}

TEST(WinsockSends, BoundAndCloseFailWhatIsQueued) {
  Pair pair;
  pair.connect();
  // 8 MiB is meant to exceed what the kernel buffers for a peer that never reads, so part of it
  // has to be queued.
  std::vector<char> big(8 << 20, 'z');
  const WSAEVENT done = WSACreateEvent();
  platform::SendTicket ticket = 0;
  std::uint32_t sent = 0;
  // The bound of 1024 does not stop this send, since it is checked only when something is already
  // queued.
  ASSERT_EQ(static_cast<int>(ERROR_IO_PENDING),
            platform::queue_send(pair.server, big.data(), static_cast<std::uint32_t>(big.size()), 1024, done, &ticket,
                                 &sent));
  EXPECT_GT(platform::queued_send_bytes(pair.server), 1024u);
  platform::SendTicket second = 0;
  // More than 1024 bytes are waiting now, so even one byte is refused, and `second` gets no
  // ticket.
  EXPECT_EQ(wsa(WSAEWOULDBLOCK), platform::queue_send(pair.server, "x", 1, 1024, nullptr, &second, &sent));
  int pending = 0;
  // An unfinished send keeps its ticket, so asking early loses nothing.
  EXPECT_FALSE(platform::send_outcome(ticket, &sent, &pending));
  closesocket(pair.server);
  pair.server = INVALID_SOCKET;
  // Nobody reads the data, so only the close can end this send. It fails what is queued and sets
  // the event, which lets a waiting caller go on.
  EXPECT_EQ(WSA_WAIT_EVENT_0, waitFor(done, 1000));
  int error = 0;
  // This answer uses up the ticket; asking again would give ERROR_INVALID_HANDLE. For a failed
  // send the byte count is reported as 0.
  ASSERT_TRUE(platform::send_outcome(ticket, &sent, &error));
  EXPECT_EQ(wsa(ERROR_OPERATION_ABORTED), error);
  WSACloseEvent(done);
}

}  // namespace
