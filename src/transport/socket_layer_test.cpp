/*
 * Exercises the netxxx_ layer with real loopback sockets, name lookups and socket sets, and its
 * start-up with replaced functions. Tests that need a connected TCP pair build a Session: the
 * constructor brings up the listener, connect() adds the client and the accepted side, and the
 * destructor closes whatever is still open. Start-up tests swap functions through the seam, and
 * what they install outlasts the test. Failure checks read netxxx_errtext and netxxx_errno
 * straight after the failing call, since both depend on the thread's last Winsock error, which a
 * later call may replace.
 */
#include "transport/socket_layer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using winsock::fd_set;

// Copies the whole structure, trailing zero bytes included, so that a comparison also catches
// bytes that no named field would show.
std::vector<unsigned char> bytesOf(const sockaddr_in& address) {
  const auto* p = reinterpret_cast<const unsigned char*>(&address);
  return std::vector<unsigned char>(p, p + sizeof address);
}

sockaddr* asAddress(sockaddr_in* address) { return reinterpret_cast<sockaddr*>(address); }

// A listener on a free loopback port, a client connected to it and the
// accepted server side, all through the layer.
struct Session {
  // Sockets not yet made hold INVALID_SOCKET, so the destructor also works for a Session on which
  // connect() was never called.
  SOCKET listener = netxxx_socket("tcp"), client = INVALID_SOCKET, server = INVALID_SOCKET;
  sockaddr_in address{};

  // Port 1 is only a placeholder: netxxx_makeaddr fails for port 0 without a service, so the port
  // is cleared afterwards and bind chooses one. The checks are EXPECT_ because the fatal ASSERT_
  // macros return from the function, which a constructor does not allow.
  Session() {
    EXPECT_EQ(16, netxxx_makeaddr(&address, sizeof address, "127.0.0.1", nullptr, 1));
    address.sin_port = 0;  // any free port
    EXPECT_EQ(0, netxxx_bind(listener, asAddress(&address), sizeof address));
    EXPECT_EQ(0, netxxx_listen(listener, 4));
    // Reads the chosen port back into `address`; connect() and the RefusedConnection test depend
    // on it.
    int length = sizeof address;
    EXPECT_EQ(0, netxxx_getsockname(listener, asAddress(&address), &length));
  }
  // One thread can do both ends, because the listener's backlog completes the connection before
  // accept is called. A failed ASSERT_ leaves only this function, so the calling test still goes
  // on.
  void connect() {
    client = netxxx_socket("tcp");
    ASSERT_EQ(0, netxxx_connect(client, asAddress(&address), sizeof address)) << netxxx_errtext();
    server = netxxx_accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, server);
  }
  // Takes the socket by reference and resets it, so a second call does nothing. Closing the same
  // number twice could hit an unrelated socket that has since received it.
  static void close(SOCKET& s) {
    if (s != INVALID_SOCKET) netxxx_closesocket(s);
    s = INVALID_SOCKET;
  }
  ~Session() {
    close(listener);
    close(client);
    close(server);
  }
};

TEST(SocketLayer, ErrorTexts) {
  const struct {
    int error;
    const char* text;
    int folded;
  } cases[] = {
      {10054, "ECONNRESET, connection reset by peer", 54},
      {10060, "ETIMEDOUT, connection timed out", 60},
      {10061, "ECONNREFUSED, connection refused", 61},
      {10004, "EINTR, operation was cancelled/interrupted", 4},
      {10025, "ENOTTY, not a typewrite", 25},
      {10008, "ENOEXEC, executor format error", 8},
      {10001, "EPERM, not owner", 1},
      {10035, "EWOULDBLOCK, operation would block", 35},
      {10070, "ESTALE, ", 70},
      {10071, "EREMOTE, ", 71},
      {10091, "SYSNOTREADY, network subsystem not ready", 0},
      {10092, "VERNOTSUPPORTED, winsock version not supported", 1},
      {10093, "NOTINITIALISED, error initializing sockets dll", 2},
      {11001, "HOST_NOT_FOUND, host not found", 0},
      {11002, "TRY_AGAIN, host not found or server failure", 1},
      {11003, "NO_RECOVERY, non-recoverable error", 2},
      {11004, "NO_DATA, no data record of requested type", 3},
      {10099, "EUNDEF, undefined winsock error code", 10099},
      {10000, "EUNDEF, undefined winsock error code", 10000},
      {10072, "EUNDEF, undefined winsock error code", 10072},
      {11005, "EUNDEF, undefined winsock error code", 11005},
      {0, "EUNDEF, undefined winsock error code", 0},
  };
  // The folded number is read after the text, so this also needs netxxx_errtext to leave the last
  // error alone. Folding is not reversible: 10001, 10092 and 11002 all give 1.
  for (const auto& c : cases) {
    WSASetLastError(c.error);
    EXPECT_STREQ(c.text, netxxx_errtext()) << c.error;
    EXPECT_EQ(c.folded, netxxx_errno()) << c.error;
  }
  // Every text is a name, a comma and a blank, then its description.
  for (int error = 10001; error <= 10071; ++error) {
    // The EUNDEF text passes both checks too, so a number in this range without a text of its own
    // does not fail here.
    const std::string text = netxxx_errtext_for(error);
    EXPECT_EQ('E', text[0]) << error;
    EXPECT_NE(std::string::npos, text.find(", ")) << error;
  }
}

// Every start-up test installs its seam first: the state is the process's.
TEST(SocketLayer, StartupOnceAndDescription) {
  // Forgets a start made by an earlier test; otherwise the description would stay untouched and
  // the first comparison would fail.
  netxxx::setStartupSeam(netxxx::defaultStartupSeam());
  char description[64];
  std::strcpy(description, "untouched?");
  ASSERT_EQ(1, netxxx_startup(description, sizeof description));
  EXPECT_STREQ("BSD sockets 2.2", description);
  EXPECT_STREQ("WS2_32.DLL", netxxx::lastLibraryName());
  // A marker text: if the second start-up wrote to the buffer, "kept" would be gone.
  std::strcpy(description, "kept");
  EXPECT_EQ(1, netxxx_startup(description, sizeof description));
  EXPECT_STREQ("kept", description);
  EXPECT_EQ(0, netxxx_cleanup());
  // The logged variant reports success as 1, the plain one as 0. Start-up still succeeds
  // afterwards because cleaning up stops nothing.
  EXPECT_EQ(1, netxxx_cleanup_logged());
  EXPECT_EQ(1, netxxx_startup_logged(description, sizeof description));
}

TEST(SocketLayer, StartupCutsTheDescriptionToTheBuffer) {
  netxxx::setStartupSeam(netxxx::defaultStartupSeam());
  // Six bytes leave room for five characters and the terminator, so "BSD sockets 2.2" is cut to
  // "BSD s".
  char description[6] = "xxxxx";
  ASSERT_EQ(1, netxxx_startup(description, sizeof description));
  EXPECT_STREQ("BSD s", description);
}

// The seam holds plain function pointers, which cannot carry state, so the fakes below share these
// globals with the test. Each test sets them before use.
int g_cleanups = 0;
WORD g_granted = MAKEWORD(1, 1);

bool noLibrary(const char*, DWORD* osError) {
  *osError = ERROR_MOD_NOT_FOUND;
  return false;
}
// Ignores the requested version and reports success, so start-up can only refuse by looking at the
// version in `data`.
int grantVersion(WORD, WSADATA* data) {
  std::memset(data, 0, sizeof *data);
  data->wVersion = g_granted;
  std::strcpy(data->szDescription, "granted");
  return 0;
}
// The comma expression counts the call and then returns 0, the success value.
int countCleanup() { return ++g_cleanups, 0; }

TEST(SocketLayer, StartupWithoutLibraryFailsLoggedAndCanBeRetried) {
  netxxx::StartupSeam seam = netxxx::defaultStartupSeam();
  seam.loadLibrary = noLibrary;
  netxxx::setStartupSeam(seam);
  char description[32] = "old";
  // The log message is expected on standard output, so capturing must begin before the call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, netxxx_startup_logged(description, sizeof description));
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, logged.find("CLNT-E-0007 NOTINITIALISED, error initializing sockets dll")) << logged;
  // A failed start-up empties the description; the earlier "old" must not survive.
  EXPECT_STREQ("", description);
  EXPECT_EQ(static_cast<int>(WSANOTINITIALISED), netxxx_startuperror());
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, netxxx_startuposerror());
  // With every name refused, the search runs on to this last one; a successful start stops at
  // WS2_32.DLL.
  EXPECT_STREQ("WINSOCK.DLL", netxxx::lastLibraryName());

  // The failure was not remembered as a start: the next call really starts.
  netxxx::setStartupSeam(netxxx::defaultStartupSeam());
  EXPECT_EQ(1, netxxx_startup(description, sizeof description));
  EXPECT_STREQ("BSD sockets 2.2", description);
}

TEST(SocketLayer, StartupRefusesVersionsBelowTwo) {
  netxxx::StartupSeam seam = netxxx::defaultStartupSeam();
  seam.startup = grantVersion;
  seam.cleanup = countCleanup;
  netxxx::setStartupSeam(seam);
  g_cleanups = 0;
  g_granted = MAKEWORD(1, 1);
  char description[32] = "old";
  EXPECT_EQ(0, netxxx_startup(description, sizeof description));
  // The fake start-up itself succeeded, so refusing its version 1.1 has to be balanced by one
  // cleanup.
  EXPECT_EQ(1, g_cleanups);
  EXPECT_EQ(static_cast<int>(WSAVERNOTSUPPORTED), netxxx_startuperror());
  EXPECT_STREQ("VERNOTSUPPORTED, winsock version not supported", netxxx_errtext());
  // A refusal is not remembered: the second call starts and cleans up again, which takes the count
  // to 2.
  EXPECT_EQ(0, netxxx_startup(description, sizeof description));
  EXPECT_EQ(2, g_cleanups);

  // The same seam stays installed and only the granted version changes, so 2.0 is shown to be the
  // lowest accepted major version.
  g_granted = MAKEWORD(2, 0);
  EXPECT_EQ(1, netxxx_startup(description, sizeof description));
  EXPECT_STREQ("granted", description);
}

TEST(SocketLayer, SocketsByProtocolName) {
  for (const char* name : {"tcp", "TCP", "Udp"}) {
    const SOCKET s = netxxx_socket(name);
    ASSERT_NE(INVALID_SOCKET, s) << name;
    int type = 0, reuse = 0, length = sizeof type;
    ASSERT_EQ(0, winsock::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length));
    // Among the three names only "Udp" begins with a capital U, so the first letter selects the
    // expected type.
    EXPECT_EQ(name[0] == 'U' ? SOCK_DGRAM : SOCK_STREAM, type) << name;
    ASSERT_EQ(0, winsock::getsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), &length));
    EXPECT_EQ(1, reuse);
    netxxx_closesocket(s);
  }
  // No socket is made for an unknown name: the next descriptor is unchanged.
  const int before = ::dup(0);
  ::close(before);
  // dup returns the lowest free descriptor. Had either call left a socket open, `after` would
  // differ from `before`.
  EXPECT_EQ(INVALID_SOCKET, netxxx_socket("icmp"));
  EXPECT_EQ(static_cast<SOCKET>(-1), netxxx_socket(nullptr));
  const int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(before, after);
}

TEST(SocketLayer, Addresses) {
  sockaddr_in address;
  ASSERT_EQ(16, netxxx_makeaddr(&address, sizeof address, "127.0.0.1", nullptr, 806));
  // The family comes first, low byte first; the port is in network order: 806 = 3 * 256 + 38,
  // hence 03 26.
  const std::vector<unsigned char> expected = {2, 0, 0x03, 0x26, 0x7F, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(expected, bytesOf(address));

  // Port 0 makes the service name count; "smtp" resolves to 25 through the system's service table.
  ASSERT_EQ(16, netxxx_makeaddr(&address, sizeof address, "localhost", "smtp", 0));
  EXPECT_EQ(25, netxxx_ntohs(address.sin_port));
  EXPECT_EQ(0x7F000001u, netxxx_ntohl(address.sin_addr.s_addr));

  // The filler makes the zeroing visible. A size of 8 is refused, yet all 16 bytes must be
  // cleared, so the caller's buffer has to be a full sockaddr_in whatever size is passed.
  std::memset(&address, 0xAB, sizeof address);
  EXPECT_EQ(0, netxxx_makeaddr(&address, 8, "127.0.0.1", nullptr, 806));
  EXPECT_EQ(std::vector<unsigned char>(16, 0), bytesOf(address));

  // Four separate ways to fail: an unknown service, neither port nor service, a host that cannot
  // be resolved, and no host at all.
  EXPECT_EQ(0, netxxx_makeaddr(&address, sizeof address, "127.0.0.1", "no-such-service", 0));
  EXPECT_EQ(0, netxxx_makeaddr(&address, sizeof address, "127.0.0.1", nullptr, 0));
  EXPECT_EQ(0, netxxx_makeaddr(&address, sizeof address, "no-such-host.invalid", nullptr, 80));
  EXPECT_EQ(0, netxxx_makeaddr(&address, sizeof address, nullptr, nullptr, 80));

  std::memset(&address, 0xAB, sizeof address);
  EXPECT_EQ(16, netxxx_portaddr(&address, 0, 806));
  EXPECT_EQ(std::vector<unsigned char>({2, 0, 0x03, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), bytesOf(address));
  int length = 0;
  std::memset(&address, 0xAB, sizeof address);
  EXPECT_EQ(16, netxxx_anyaddr(&address, &length));
  EXPECT_EQ(16, length);
  EXPECT_EQ(std::vector<unsigned char>({2, 0, 0x05, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), bytesOf(address));

  EXPECT_EQ(0x7F000001u, netxxx_ntohl(netxxx_inet_addr("127.0.0.1")));
  EXPECT_EQ(0x01020304u, netxxx_ntohl(netxxx_htonl(0x01020304u)));
  EXPECT_EQ(INADDR_NONE, netxxx_inet_addr("not an address"));
}

TEST(SocketLayer, HostLookups) {
  const hostent* entry = netxxx_gethostbyname("127.0.0.1");
  ASSERT_NE(nullptr, entry);
  // Compared with memcmp because the address contains zero bytes, at which a string comparison
  // would stop.
  EXPECT_EQ(0, std::memcmp(entry->h_addr_list[0], "\x7F\0\0\x01", 4));
  const in_addr loopback{netxxx_inet_addr("127.0.0.1")};
  entry = netxxx_gethostbyaddr(reinterpret_cast<const char*>(&loopback), sizeof loopback, AF_INET);
  ASSERT_NE(nullptr, entry);
  // Only the presence of a name is checked, as its text depends on the machine's host
  // configuration.
  EXPECT_NE(nullptr, entry->h_name);
  char name[256] = {};
  EXPECT_EQ(0, netxxx_gethostname(name, sizeof name));
  EXPECT_STRNE("", name);
}

TEST(SocketLayer, RpcMessageSizes) {
  // 5999 and 6000 sit on either side of the switch; zero and negative versions take the small
  // size.
  const struct {
    int version;
    unsigned size;
  } cases[] = {{0, 8192},     {4208, 8192},   {5724, 8192}, {5999, 8192},
               {6000, 32768}, {70000, 32768}, {-5, 8192},   {1, 8192}};
  for (const auto& c : cases) EXPECT_EQ(c.size, rpc_msg_size(c.version)) << c.version;
}

TEST(SocketLayer, SocketSets) {
  // 516 is a 4-byte count plus 128 sockets of 4 bytes each.
  static_assert(sizeof(fd_set) == 516, "the Winsock set of 128");
  EXPECT_EQ(128, netxxx_fdsetsize());
  fd_set set;
  std::memset(&set, 0xCD, sizeof set);
  netxxx_fdzero(&set);
  EXPECT_EQ(std::string(516, '\0'), std::string(reinterpret_cast<char*>(&set), sizeof set));

  // 100 to 227 are exactly 128 sockets, so the set is full and adding 500 must not change a byte.
  for (SOCKET s = 100; s < 228; ++s) netxxx_fdset(s, &set);
  fd_set full;
  netxxx_fdcopy(&full, &set);
  netxxx_fdset(500, &set);
  EXPECT_EQ(0, std::memcmp(&full, &set, sizeof set));
  EXPECT_EQ(0, netxxx_fdisset(500, &set));
  EXPECT_EQ(1, netxxx_fdisset(227, &set));

  netxxx_fdzero(&set);
  // The second 8 is a duplicate and is dropped, leaving 7, 8, 9. Removing 7 then moves 8 and 9
  // down one place.
  for (SOCKET s : {7u, 8u, 9u, 8u}) netxxx_fdset(s, &set);
  ASSERT_EQ(3u, set.fd_count);
  netxxx_fdclr(7, &set);
  ASSERT_EQ(2u, set.fd_count);
  EXPECT_EQ(8u, set.fd_array[0]);
  EXPECT_EQ(9u, set.fd_array[1]);
  netxxx_fdclr(42, &set);
  EXPECT_EQ(2u, set.fd_count);
}

TEST(SocketLayer, LoopbackSession) {
  Session session;
  session.connect();
  ASSERT_EQ(1, netxxx_setbuffers(session.client, 65536, 0));

  sockaddr_in peer{};
  int length = sizeof peer;
  EXPECT_EQ(16, netxxx_getpeername(session.client, asAddress(&peer), &length));
  EXPECT_EQ(session.address.sin_port, peer.sin_port);
  EXPECT_EQ(0x7F000001u, netxxx_ntohl(peer.sin_addr.s_addr));

  const std::string hello = "HELO vault\r\n";
  ASSERT_EQ(static_cast<int>(hello.size()),
            netxxx_send(session.client, hello.data(), static_cast<int>(hello.size()), 0));
  fd_set reads;
  netxxx_fdzero(&reads);
  netxxx_fdset(session.server, &reads);
  ASSERT_EQ(1, netxxx_select(&reads, nullptr, nullptr, 5));
  EXPECT_EQ(static_cast<std::int32_t>(hello.size()), netxxx_bytesready(session.server));
  char buffer[64];
  std::string got;
  // TCP is a byte stream, so one recv may return only part of the line; the loop gathers pieces
  // until the length is reached.
  while (got.size() < hello.size()) {
    const int n = netxxx_recv(session.server, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(hello, got);
  EXPECT_EQ(0, netxxx_bytesready(session.server));

  ASSERT_EQ(2, netxxx_send(session.server, "ok", 2, 0));
  ASSERT_EQ(0, netxxx_shutdown(session.server, SHUT_WR));
  // MSG_WAITALL waits for the full 64 bytes or the end of the stream. The shutdown above supplies
  // that end; without it this call would block after the two bytes.
  EXPECT_EQ(2, netxxx_recv(session.client, buffer, sizeof buffer, MSG_WAITALL));
  EXPECT_EQ(0, netxxx_recv(session.client, buffer, sizeof buffer, 0));  // gracefully closed
  EXPECT_EQ(0, netxxx_closesocket(session.client));
  // The socket was closed directly, not through Session::close, so it is reset here to keep the
  // destructor from closing it again.
  session.client = INVALID_SOCKET;
  EXPECT_EQ(-1, netxxx_bytesready(session.client));
  EXPECT_EQ(0, netxxx_getpeername(session.client, asAddress(&peer), &length));
}

TEST(SocketLayer, RefusedConnection) {
  sockaddr_in address;
  {
    Session closed;  // a port that was just free and is closed again
    address = closed.address;
  }
  const SOCKET s = netxxx_socket("tcp");
  EXPECT_EQ(SOCKET_ERROR, netxxx_connect(s, asAddress(&address), sizeof address));
  EXPECT_STREQ("ECONNREFUSED, connection refused", netxxx_errtext());
  EXPECT_EQ(61, netxxx_errno());
  netxxx_closesocket(s);
}

TEST(SocketLayer, TimeOuts) {
  Session session;
  session.connect();
  fd_set reads, writes;
  netxxx_fdzero(&reads);
  netxxx_fdset(session.server, &reads);
  netxxx_fdzero(&writes);
  // A time-out of 0 only polls. Nothing has been sent, so no socket is ready and select removes
  // the server from `reads`.
  EXPECT_EQ(0, netxxx_select(&reads, &writes, nullptr, 0));
  EXPECT_EQ(0u, reads.fd_count);

  // select keeps only ready sockets, so the server must be added again before each call.
  netxxx_fdset(session.server, &reads);
  netxxx_fdset(session.server, &writes);
  EXPECT_EQ(1, netxxx_select(&reads, &writes, nullptr, -1));  // writable at once; no limit needed
  EXPECT_EQ(0u, reads.fd_count);
  EXPECT_EQ(1u, writes.fd_count);

  // Winsock takes this time-out as a DWORD of milliseconds, not as a timeval.
  const DWORD ms = 100;
  ASSERT_EQ(0,
            netxxx_setsockopt(session.server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms));
  char buffer[8];
  EXPECT_EQ(SOCKET_ERROR, netxxx_recv(session.server, buffer, sizeof buffer, 0));
  EXPECT_STREQ("ETIMEDOUT, connection timed out", netxxx_errtext());
  EXPECT_EQ(60, netxxx_errno());
}

TEST(SocketLayer, PeerResetAndClosedPeer) {
  Session session;
  session.connect();
  // Closing with a zero linger resets the connection.
  const linger abort{1, 0};
  ASSERT_EQ(
      0, netxxx_setsockopt(session.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort));
  // Session::close also resets the member, so the destructor leaves this socket alone.
  Session::close(session.client);
  char buffer[8];
  EXPECT_EQ(SOCKET_ERROR, netxxx_recv(session.server, buffer, sizeof buffer, 0));
  EXPECT_STREQ("ECONNRESET, connection reset by peer", netxxx_errtext());
  // Sending after the reset must still give 10054, folded to 54, even though the receive has
  // already reported it.
  EXPECT_EQ(SOCKET_ERROR, netxxx_send(session.server, "x", 1, 0));
  EXPECT_EQ(54, netxxx_errno());
}

TEST(SocketLayer, DatagramsAndLimits) {
  // A start-up test may have left its fake functions installed, so the default ones are put back
  // first.
  netxxx::setStartupSeam(netxxx::defaultStartupSeam());
  // A null description with size 0 is accepted when the caller does not want the text.
  ASSERT_EQ(1, netxxx_startup(nullptr, 0));
  const SOCKET receiver = netxxx_socket("udp"), sender = netxxx_socket("udp");
  sockaddr_in address;
  ASSERT_EQ(16, netxxx_makeaddr(&address, sizeof address, "127.0.0.1", nullptr, 1));
  address.sin_port = 0;
  ASSERT_EQ(0, netxxx_bind(receiver, asAddress(&address), sizeof address));
  int length = sizeof address;
  ASSERT_EQ(0, netxxx_getsockname(receiver, asAddress(&address), &length));

  ASSERT_EQ(5, netxxx_sendto(sender, "vault", 5, 0, asAddress(&address), sizeof address));
  char buffer[16];
  sockaddr_in from{};
  int fromLength = sizeof from;
  // A datagram arrives whole, so unlike the stream test a single receive is enough. The sender was
  // never bound; sending over loopback gives it 127.0.0.1.
  ASSERT_EQ(5, netxxx_recvfrom(receiver, buffer, sizeof buffer, 0, asAddress(&from), &fromLength));
  EXPECT_EQ(0, std::memcmp("vault", buffer, 5));
  EXPECT_EQ(16, fromLength);
  EXPECT_EQ(0x7F000001u, netxxx_ntohl(from.sin_addr.s_addr));

  int size = 0;
  EXPECT_EQ(&size, netxxx_maxdatagram(receiver, &size, 0, 0));
  // 65507 is the 65535-byte IPv4 limit less 20 bytes of IP header and 8 of UDP header.
  EXPECT_EQ(65507, size);
  ASSERT_EQ(1, netxxx_setbuffers(sender, 0, 4096));
  EXPECT_EQ(&size, netxxx_maxdatagram(sender, &size, 0, 1));
  // Only an upper bound is checked, since the stack may grant a buffer size other than the 4096
  // asked for.
  EXPECT_LT(size, 65507);
  // Asking for the receive limit forces a query on the socket, which fails for an invalid one and
  // yields null.
  EXPECT_EQ(nullptr, netxxx_maxdatagram(INVALID_SOCKET, &size, 1, 0));
  netxxx_closesocket(receiver);
  netxxx_closesocket(sender);
}

TEST(SocketLayer, EventsThroughTheLayer) {
  Session session;
  session.connect();
  const WSAEVENT event = WSACreateEvent();
  ASSERT_EQ(0, netxxx_eventselect(session.server, event, FD_READ));
  // Nothing has been sent yet, so the event must stay unset for the whole 20 ms.
  EXPECT_EQ(WSA_WAIT_TIMEOUT, netxxx_waitevents(1, &event, FALSE, 20, FALSE));
  ASSERT_EQ(1, netxxx_send(session.client, "x", 1, 0));
  EXPECT_EQ(WSA_WAIT_EVENT_0, netxxx_waitevents(1, &event, FALSE, 5000, FALSE));
  EXPECT_TRUE(netxxx_resetevent(event));
  std::uint32_t waiting = 0;
  // Waiting on the event reads nothing: the single byte is still queued after the event has been
  // reset.
  EXPECT_EQ(0, netxxx_ioctlsocket(session.server, static_cast<long>(FIONREAD), &waiting));
  EXPECT_EQ(1u, waiting);
  WSACloseEvent(event);
}

}  // namespace
