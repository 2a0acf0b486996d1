#include "platform/event_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/last_error.h"
#include "tests/support/forked_child.h"
#include "tests/support/lock_waits.h"
#include "tests/support/stand_in_folder.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::EventRecord;

// Reports one entry with two strings and four bytes of data through a fresh source.
BOOL reportOne(const char* source, WORD type, DWORD id, const char* first, const char* second) {
  HANDLE handle = RegisterEventSourceA(nullptr, source);
  if (!handle) return FALSE;
  const char* strings[] = {first, second};
  const unsigned char data[] = {0xDE, 0xAD, 0x00, 0x0A};
  const BOOL ok = ReportEventA(handle, type, 0, id, platform::process_user_sid(), 2, sizeof data, strings, data);
  DeregisterEventSource(handle);
  return ok;
}

class EventLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::set_event_sink(nullptr);
    ::unsetenv("VAULT_EVENTLOG_SYSLOG");
  }
};

TEST_F(EventLogTest, MemorySinkKeepsWhatWasReported) {
  auto sink = std::make_shared<platform::MemoryEventSink>();
  platform::set_event_sink(sink);
  ASSERT_TRUE(reportOne("qopoolop", EVENTLOG_WARNING_TYPE, 4098, "QOLT", "text"));

  const std::vector<EventRecord> records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  const EventRecord& r = records[0];
  EXPECT_EQ(r.source, "qopoolop");
  EXPECT_EQ(r.type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(r.eventId, 4098u);
  EXPECT_EQ(r.user, "S-1-22-1-" + std::to_string(::getuid()));
  EXPECT_EQ(r.strings, (std::vector<std::string>{"QOLT", "text"}));
  EXPECT_EQ(r.data, (std::vector<unsigned char>{0xDE, 0xAD, 0x00, 0x0A}));
  EXPECT_EQ(r.processId, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(EventLogTest, RegistrationRefusesOtherMachinesAndBadHandles) {
  EXPECT_EQ(RegisterEventSourceA("\\\\elsewhere", "src"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE handle = RegisterEventSourceA(".", "src");
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(DeregisterEventSource(handle));
  EXPECT_FALSE(DeregisterEventSource(handle));
  const char* strings[] = {"x"};
  EXPECT_FALSE(ReportEventA(handle, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Texts with the file's separators survive the line form unchanged.
TEST_F(EventLogTest, FileSinkIsTheDefaultAndKeepsAwkwardTexts) {
  const std::string awkward = "tab\there\nline two\r\nback\\slash \\n";
  ASSERT_TRUE(reportOne("Sendmail", EVENTLOG_INFORMATION_TYPE, 4096, "SNDM", awkward.c_str()));
  ASSERT_TRUE(reportOne("qopoolop", EVENTLOG_ERROR_TYPE, 4099, "", nullptr));

  EXPECT_EQ(platform::event_log_file(), vault_test::root() + "/eventlog/Application.log");
  const std::vector<EventRecord> records = platform::read_event_file(platform::event_log_file());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, "Sendmail");
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"SNDM", awkward}));
  EXPECT_EQ(records[0].data, (std::vector<unsigned char>{0xDE, 0xAD, 0x00, 0x0A}));
  EXPECT_EQ(records[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records[1].strings, (std::vector<std::string>{"", ""}));
  EXPECT_NEAR(static_cast<double>(records[1].timeGenerated), static_cast<double>(std::time(nullptr)), 120.0);

  EXPECT_THROW(platform::parse_event_line("2024-01-01T00:00:00Z\t1\thost"), std::invalid_argument);
  EXPECT_THROW(platform::parse_event_line("2024-01-01T00:00:00Z\t1\th\ts\t1\t0\t1\t\tzz"), std::invalid_argument);
}

// A writer killed mid-entry (or cut short by a full disk) leaves a partial
// line: the next entry still starts a line of its own, and readers skip the
// partial one, count it, and read the rest.
TEST_F(EventLogTest, APartialLastLineCostsOnlyItself) {
  ASSERT_TRUE(reportOne("before", EVENTLOG_INFORMATION_TYPE, 1, "a", "b"));
  const std::string whole = platform::format_event_line(platform::read_event_file(platform::event_log_file())[0]);
  {
    std::ofstream log(platform::event_log_file(), std::ios::app | std::ios::binary);
    log << whole.substr(0, whole.size() / 2);  // no line end: the writer died here
  }
  ASSERT_TRUE(reportOne("after", EVENTLOG_INFORMATION_TYPE, 2, "c", "d"));
  std::size_t malformed = 0;
  const std::vector<EventRecord> records = platform::read_event_file(platform::event_log_file(), &malformed);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, "before");
  EXPECT_EQ(records[1].source, "after");
  EXPECT_EQ(malformed, 1u);

  // A file where an older writer ran the two together: the rest is still read.
  {
    std::ofstream log(platform::event_log_file(), std::ios::app | std::ios::binary);
    log << whole.substr(0, 10) << whole << "\n" << whole << "\n";
  }
  EXPECT_EQ(platform::read_event_file(platform::event_log_file(), &malformed).size(), 3u);
  EXPECT_EQ(malformed, 2u);
}

// Processes writing at once never tear or mix each other's entries.
TEST_F(EventLogTest, FileSinkEntriesOfSeveralProcessesStayWhole) {
  constexpr int kChildren = 4;
  constexpr int kEach = 50;
  const std::string text(3000, 'x');
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        if (!reportOne(("child" + std::to_string(c)).c_str(), EVENTLOG_ERROR_TYPE, i, "C", text.c_str())) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<EventRecord> records = platform::read_event_file(platform::event_log_file());
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kChildren * kEach));
  std::map<std::string, DWORD> next;
  for (const EventRecord& r : records) {
    EXPECT_EQ(r.strings[1], text);
    EXPECT_EQ(r.eventId, next[r.source]++);  // each process's entries in its own order
  }
}

// Root appends to no file that a member's link names, and makes none: the
// event log's folder replaced by the member's own (or a link to it, or to
// the stand-in) holding Application.log as a link to the stand-in's passwd
// or to a name there that is missing. The entry fails naming the link and
// its owner; the stand-in stays as it was.
TEST_F(EventLogTest, RootAppendsNowhereAMembersLinkLeads) {
  vault_test::SharedVaultRoot vault;
  if (!vault.make("event-links")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  const uid_t member = vault.member.pw_uid;
  const std::string eventlog = vault.root + "/eventlog";
  const struct {
    const char* label;
    bool folderLink;     // eventlog is a link to the member's folder
    const char* target;  // what Application.log names, below the stand-in; none: eventlog names the stand-in
  } kCases[] = {
      {"the member's folder, the log a link to passwd", false, "/passwd"},
      {"the member's folder, the log a link to a missing file", false, "/made"},
      {"a link to the member's folder, the log a link to passwd", true, "/passwd"},
      {"a link to the stand-in", true, nullptr},
  };
  std::string allSaid;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string own = vault.root + "/own";
    if (c.target) {
      ASSERT_EQ(0, ::mkdir(own.c_str(), 0755));
      ASSERT_EQ(0, ::chown(own.c_str(), member, vault.group));
      ASSERT_TRUE(vault_test::link_as(vault.system + c.target, own + "/Application.log", member));
    }
    if (c.folderLink) {
      ASSERT_TRUE(vault_test::link_as(c.target ? own : vault.system, eventlog, member));
    } else {
      ASSERT_EQ(0, ::rename(own.c_str(), eventlog.c_str()));
    }
    const vault_test::Seen before = vault_test::seen(vault.system);
    const vault_test::Seen passwd = vault_test::seen(vault.system + "/passwd");
    // Refused, and why reaches the process's diagnostics and its caller.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reportOne("root", EVENTLOG_ERROR_TYPE, 1, "written", "through"));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    const std::string reason = platform::event_log_reason(ERROR_WRITE_FAULT);
    EXPECT_NE(reason.find("symbolic link of account " + std::to_string(member)), std::string::npos) << reason;
    if (!said.empty()) {  // said once while the same
      EXPECT_NE(said.find(reason), std::string::npos) << said;
    }
    allSaid += said;
    try {
      platform::FileEventSink(platform::event_log_file()).write(EventRecord());
      ADD_FAILURE() << "written";
    } catch (const std::runtime_error& error) {
      const std::string why = error.what();
      EXPECT_NE(why.find("symbolic link of account " + std::to_string(member)), std::string::npos) << why;
    }
    EXPECT_TRUE(before == vault_test::seen(vault.system));
    EXPECT_TRUE(passwd == vault_test::seen(vault.system + "/passwd"));
    ASSERT_EQ(0, std::system(("rm -rf " + eventlog + " " + own).c_str()));
  }
  EXPECT_NE(allSaid.find("event log: an entry of root was not written: "), std::string::npos) << allSaid;
  // Made again where it was taken away, the log takes entries.
  EXPECT_TRUE(reportOne("root", EVENTLOG_ERROR_TYPE, 1, "kept", "here"));
  EXPECT_EQ(platform::read_event_file(platform::event_log_file()).size(), 1u);
}

// A member of the vault's group may open the log, and so take the lock
// its writers take and keep it: root's entry ends at the lock's bound, the
// error naming the member's process, and nothing is written.
TEST_F(EventLogTest, AMembersLockOnTheLogEndsRootsEntryAtItsBound) {
  ASSERT_EQ(0, ::chmod(vault_test::root().c_str(), 0711));  // for the member to reach the log
  vault_test::SharedVaultRoot vault;
  if (!vault.make("event-lock")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  ASSERT_TRUE(reportOne("root", EVENTLOG_INFORMATION_TYPE, 1, "first", "entry"));
  const std::string log = platform::event_log_file();
  // The log as the vault's group shares it.
  ASSERT_EQ(0, ::chown(log.c_str(), 0, vault.group));
  ASSERT_EQ(0, ::chmod(log.c_str(), 0660));
  vault_test::FlockHolder holder(vault.member, log);
  ASSERT_TRUE(holder.holds());
  {
    const vault_test::LockWaits short_waits(std::chrono::milliseconds(300));
    const std::string named = "process " + std::to_string(holder.pid());
    // In a child of root's, so that an entry that never ends is seen as such.
    vault_test::ForkedChild writer([&](vault_test::ForkedChild&) {
      if (reportOne("root", EVENTLOG_ERROR_TYPE, 2, "held", "back")) return 1;
      try {
        platform::FileEventSink(log).write(EventRecord());
        return 2;
      } catch (const std::runtime_error& error) {
        return std::string(error.what()).find(named) != std::string::npos ? 0 : 3;
      }
    });
    EXPECT_EQ(0, writer.wait_for(120)) << "1, 2: written, 3: the holder not named, -2: never ended";
  }
  holder.let_go();
  EXPECT_EQ(0, holder.wait());
  EXPECT_EQ(platform::read_event_file(log).size(), 1u);
}

class DatagramReceiver {
 public:
  explicit DatagramReceiver(int fd) : fd_(fd) {}
  ~DatagramReceiver() { ::close(fd_); }
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buffer[9000];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_;
};

TEST_F(EventLogTest, SyslogDatagramsToALocalSocket) {
  const std::string path = vault_test::root() + "/syslog.sock";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  DatagramReceiver receiver(fd);

  ::setenv("VAULT_EVENTLOG_SYSLOG", path.c_str(), 1);
  ASSERT_TRUE(reportOne("Vault File Services", EVENTLOG_ERROR_TYPE, 4099, "QOLT", "disk full"));
  const std::string datagram = receiver.receive();
  // Facility user (1), severity err (3).
  EXPECT_EQ(datagram.rfind("<11>", 0), 0u) << datagram;
  EXPECT_NE(datagram.find(" Vault_File_Services[" + std::to_string(::getpid()) + "]: Error 4099 "), std::string::npos)
      << datagram;
  EXPECT_NE(datagram.find("QOLT | disk full"), std::string::npos) << datagram;
  EXPECT_NE(datagram.find("(4 bytes of data)"), std::string::npos) << datagram;
}

TEST_F(EventLogTest, SyslogDatagramsOverUdpNameTheHost) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  DatagramReceiver receiver(fd);

  ::setenv("VAULT_EVENTLOG_SYSLOG", ("udp:127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(), 1);
  ASSERT_TRUE(reportOne("qopoolop", EVENTLOG_INFORMATION_TYPE, 4097, "QOLT", "Process Completed"));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string datagram = receiver.receive();
  EXPECT_EQ(datagram.rfind("<14>", 0), 0u) << datagram;
  EXPECT_NE(datagram.find(std::string(" ") + host + " qopoolop["), std::string::npos) << datagram;
  EXPECT_NE(datagram.find("Process Completed"), std::string::npos) << datagram;

  // Nothing listening at the destination: the report fails and says so.
  ::setenv("VAULT_EVENTLOG_SYSLOG", "udp:no-such-host.invalid:514", 1);
  EXPECT_FALSE(reportOne("qopoolop", EVENTLOG_INFORMATION_TYPE, 4097, "QOLT", "x"));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
}

}  // namespace
