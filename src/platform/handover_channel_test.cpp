#include "platform/handover_channel.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <system_error>
#include <vector>

#include "platform/coding.h"
#include "platform/environment.h"
#include "platform/shared_access.h"
#include "tests/support/forked_child.h"
#include "tests/support/stand_in_folder.h"

namespace {

using platform::HandoverStatus;

const std::size_t kRoom = 65536;

// A first message of `length` bytes whose length word says `claimed`.
std::string firstMessage(std::uint32_t claimed, std::size_t length) {
  std::string m;
  coding::append_be32(m, claimed);
  for (std::size_t i = 4; i < length; ++i) m.push_back(static_cast<char>('a' + i % 26));
  return m;
}

std::string record(const std::string& message) { return "VHO1" + message; }

struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends)); }
  ~SocketPair() {
    for (int fd : ends) ::close(fd);
  }
};

// The received socket is the one handed over: bytes written to it arrive.
void expectSameSocket(int received, int peer) {
  ASSERT_EQ(1, ::write(received, "x", 1));
  char c = 0;
  ASSERT_EQ(1, ::read(peer, &c, 1));
  EXPECT_EQ('x', c);
}

TEST(HandoverChannel, FirstMessageAndSocketArriveWhole) {
  platform::HandoverListener listener("worker1");
  struct stat facts;
  ASSERT_EQ(0, ::stat(listener.path().c_str(), &facts));
  EXPECT_TRUE(S_ISSOCK(facts.st_mode));
  std::vector<char> message;
  int socket = -1;
  EXPECT_EQ(HandoverStatus::Failed, listener.receive(kRoom, &message, &socket));
  SocketPair pair;
  const std::string first = firstMessage(20, 20);
  ASSERT_EQ(0, platform::sendHandover(listener.path(), pair.ends[0], first.data(), first.size()));
  ASSERT_EQ(HandoverStatus::Ok, listener.receive(kRoom, &message, &socket));
  EXPECT_EQ(first, std::string(message.begin(), message.end()));
  expectSameSocket(socket, pair.ends[1]);
  ::close(socket);
}

// Refused records leave no socket open and the listener goes on serving.
TEST(HandoverChannel, RefusedRecords) {
  platform::HandoverListener listener("worker2");
  SocketPair pair;
  int pipeEnds[2];
  ASSERT_EQ(0, ::pipe(pipeEnds));
  struct Case {
    std::string record;
    int descriptor;
    HandoverStatus status;
  } cases[] = {
      {record(firstMessage(3, 4)), pair.ends[0], HandoverStatus::BadLength},
      {record(firstMessage(70000, 70000)), pair.ends[0], HandoverStatus::BadLength},
      {record(firstMessage(70000, 20)), pair.ends[0], HandoverStatus::BadLength},
      {record(firstMessage(30, 20)), pair.ends[0], HandoverStatus::BadLength},
      {record(firstMessage(20, 20)), -1, HandoverStatus::NoSocket},
      {record(firstMessage(20, 20)), pipeEnds[0], HandoverStatus::NoSocket},
      {"VHO2" + firstMessage(20, 20), pair.ends[0], HandoverStatus::Malformed},
      {"VHO1", pair.ends[0], HandoverStatus::Malformed},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, platform::sendHandoverRecord(listener.path(), c.descriptor, c.record));
    std::vector<char> message;
    int socket = 7;
    EXPECT_EQ(c.status, listener.receive(kRoom, &message, &socket)) << platform::handoverStatusText(c.status);
    EXPECT_EQ(-1, socket);
    EXPECT_TRUE(message.empty());
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  const std::string first = firstMessage(38, 38);
  ASSERT_EQ(0, platform::sendHandover(listener.path(), pair.ends[0], first.data(), first.size()));
  std::vector<char> message;
  int socket = -1;
  ASSERT_EQ(HandoverStatus::Ok, listener.receive(kRoom, &message, &socket));
  EXPECT_EQ(38u, message.size());
  ::close(socket);
}

TEST(HandoverChannel, ForeignSenderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change its user";
  platform::HandoverListener listener("worker3");
  // The foreign sender must reach the listener to be refused by it.
  const std::string root = platform::vault_root();
  for (const std::string& dir : {root, root + "/run"}) ::chmod(dir.c_str(), 0711);
  ::chmod((root + "/run/handover").c_str(), 0755);  // the sender reads the folder it walks to
  ::chmod(listener.path().c_str(), 0777);
  const std::string path = listener.path();
  {
    vault_test::ForkedChild sender([&](vault_test::ForkedChild&) {
      SocketPair pair;
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
      const std::string first = firstMessage(20, 20);
      return platform::sendHandover(path, pair.ends[0], first.data(), first.size()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, sender.wait());
  }
  std::vector<char> message;
  int socket = 7;
  EXPECT_EQ(HandoverStatus::ForeignPeer, listener.receive(kRoom, &message, &socket));
  EXPECT_EQ(-1, socket);
  ::chmod(root.c_str(), 0700);
}

// An account outside the vault listening in the hand-over's place, by a
// link to its socket or by its socket moved there, gets no agent's socket:
// the sender follows no link at the last name, and refuses a listener
// that is not one of the vault's accounts before it sends anything.
TEST(HandoverChannel, NoSocketIsHandedToAListenerOutsideTheVault) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change its user";
  platform::HandoverListener listener("worker4");  // makes run/handover
  char made[] = "/tmp/vault-outsider-XXXXXX";      // a folder the outsider can reach
  ASSERT_NE(nullptr, ::mkdtemp(made));
  const std::string own = made;
  ASSERT_EQ(0, ::chmod(own.c_str(), 0755));
  ASSERT_EQ(0, ::chown(own.c_str(), 65534, 65534));
  const std::string socketPath = own + "/listening";
  // Listens as nobody; answers how many descriptors were handed to it.
  vault_test::ForkedChild outsider([&](vault_test::ForkedChild& self) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
      return 101;
    }
    self.ready_and_wait();
    int handed = 0;
    for (int connection; (connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
      char data[256];
      iovec part{data, sizeof data};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr header{};
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      if (::recvmsg(connection, &header, 0) >= 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
          handed += static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        }
      }
      ::close(connection);
    }
    return handed;
  });
  ASSERT_TRUE(outsider.await_ready());
  const std::string handover = platform::vault_root() + "/run/handover/";
  SocketPair pair;
  const std::string first = firstMessage(20, 20);
  // A link to the outsider's socket.
  ASSERT_EQ(0, ::symlink(socketPath.c_str(), (handover + "linked").c_str()));
  EXPECT_EQ(ELOOP, platform::sendHandover(handover + "linked", pair.ends[0], first.data(), first.size()));
  // The outsider's socket itself, moved into the hand-over's place.
  ASSERT_EQ(0, ::rename(socketPath.c_str(), (handover + "moved").c_str()));
  EXPECT_EQ(EACCES, platform::sendHandover(handover + "moved", pair.ends[0], first.data(), first.size()));
  ASSERT_TRUE(outsider.go());
  EXPECT_EQ(0, outsider.wait());
  // The vault's own listener is served as before.
  ASSERT_EQ(0, platform::sendHandover(listener.path(), pair.ends[0], first.data(), first.size()));
  std::vector<char> message;
  int socket = -1;
  ASSERT_EQ(HandoverStatus::Ok, listener.receive(kRoom, &message, &socket));
  ::close(socket);
  ::unlink((handover + "moved").c_str());
  ::rmdir(own.c_str());
}

// A member's link in place of run/handover, followed, would have root open
// up the folder it names and bind its socket there: the listener refuses,
// naming the link and its owner, and the stand-in stays as it was.
TEST(HandoverChannel, RootFollowsNoMembersLinkToTheHandoverFolder) {
  vault_test::SharedVaultRoot vault;
  if (!vault.make("handover-links")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  const int run = platform::open_lock_folder(vault.root + "/run");
  ASSERT_GE(run, 0) << platform::shared_file_reason();
  ::close(run);
  ASSERT_TRUE(vault_test::link_as(vault.system, vault.root + "/run/handover", vault.member.pw_uid));
  const vault_test::Seen before = vault_test::seen(vault.system);
  try {
    platform::HandoverListener listener("w1");
    ADD_FAILURE() << "listening at " << listener.path();
  } catch (const std::system_error& error) {
    const std::string why = error.what();
    EXPECT_NE(why.find(vault.root + "/run/handover"), std::string::npos) << why;
    EXPECT_NE(why.find("symbolic link of account " + std::to_string(vault.member.pw_uid)), std::string::npos) << why;
  }
  EXPECT_TRUE(before == vault_test::seen(vault.system));
}

}  // namespace
