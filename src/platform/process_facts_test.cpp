#include "platform/process_facts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using platform::parse_proc_stat;
using platform::proc_status_value;

const char kFieldsAfterName[] = " S 1 42 42 0 -1 4194560 100 0 0 0 5 6 0 0 20 -3 7 0 12345 1000 200\n";

TEST(ProcessFacts, StatCommandNameMayHoldAnything) {
  const std::string names[] = {"plain", "two words", "a) (b", "line\nend", ")", ""};
  for (const std::string& name : names) {
    std::string command;
    std::vector<std::string> fields;
    ASSERT_TRUE(parse_proc_stat("42 (" + name + ")" + kFieldsAfterName, command, fields)) << name;
    EXPECT_EQ(name, command);
    ASSERT_EQ(22u, fields.size()) << name;
    EXPECT_EQ("S", fields[0]);
    EXPECT_EQ("12345", fields[19]);  // field 22, the start
  }
  std::string command;
  std::vector<std::string> fields;
  EXPECT_FALSE(parse_proc_stat("", command, fields));
  EXPECT_FALSE(parse_proc_stat("42 (x) S 1 2 3\n", command, fields));                   // too few fields
  EXPECT_FALSE(parse_proc_stat(std::string(")") + kFieldsAfterName, command, fields));  // no '('
}

// In a child: names itself with a line end, then reads its own facts.
int readFactsUnderOddName() {
  if (::prctl(PR_SET_NAME, "odd\nname)", 0, 0, 0) != 0) return 2;
  std::uint64_t ticks = 0;
  platform::ProcessFacts facts;
  if (!platform::process_start_ticks(static_cast<DWORD>(::getpid()), ticks) || ticks == 0) return 3;
  if (!platform::read_process_facts(static_cast<DWORD>(::getpid()), facts)) return 4;
  return facts.threadCount >= 1 && facts.parentProcessId == static_cast<DWORD>(::getppid()) ? 0 : 5;
}

// A process may name itself with a line end; its facts are still read.
TEST(ProcessFacts, ProcessNamedWithLineEndIsFound) { EXPECT_EQ(0, vault_test::runInChild(readFactsUnderOddName)); }

TEST(ProcessFacts, TheNameAloneIsTheNameOfTheFacts) {
  const auto self = static_cast<DWORD>(::getpid());
  platform::ProcessFacts facts;
  ASSERT_TRUE(platform::read_process_facts(self, facts));
  std::string name;
  ASSERT_TRUE(platform::read_process_name(self, name));
  EXPECT_EQ(facts.name, name);
  char program[4096];
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  ASSERT_GT(length, 0);
  const std::string path(program, static_cast<std::size_t>(length));
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), name);
  name = "kept";
  EXPECT_FALSE(platform::read_process_name(0, name));
  EXPECT_FALSE(platform::read_process_name(0x7FFFFFFF, name));  // above any pid_max
  EXPECT_EQ("kept", name);
}

// Another process's arguments as it was given them, blanks and empty ones
// included; none once it has ended.
TEST(ProcessFacts, ArgumentsOfAnotherProcess) {
  const std::vector<std::string> given = {"/bin/sh", "-c", "read line; true", "two words", "", "last"};
  vault_test::HeldProgram held(given.front(), given);
  const pid_t child = held.pid();
  ASSERT_GT(child, 0);
  // Until it has run the shell, the child still holds the test's arguments.
  std::vector<std::string> arguments;
  for (int tries = 0; tries < 1000 && (!platform::process_arguments(static_cast<DWORD>(child), arguments) ||
                                       arguments.front() != given.front());
       ++tries) {
    ::usleep(1000);
  }
  EXPECT_EQ(arguments, given);
  ASSERT_TRUE(held.end());
  EXPECT_FALSE(platform::process_arguments(static_cast<DWORD>(child), arguments));
  EXPECT_FALSE(platform::process_arguments(0, arguments));
}

// Who runs a process: this one's own ids, and those of a program that
// another account runs (as root only); none once it has ended.
TEST(ProcessFacts, UserIdsOfAProcess) {
  uid_t real = 1, effective = 1;
  ASSERT_TRUE(platform::process_user_ids(static_cast<DWORD>(::getpid()), real, effective));
  EXPECT_EQ(real, ::getuid());
  EXPECT_EQ(effective, ::geteuid());
  EXPECT_FALSE(platform::process_user_ids(0, real, effective));
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "another account's process needs root and the account nobody";
  const uid_t other = nobody->pw_uid;
  const std::vector<std::string> given = {"/bin/sh", "-c", "read line; true"};
  vault_test::HeldProgram held(given.front(), given, "nobody");
  const pid_t child = held.pid();
  ASSERT_GT(child, 0);
  // Until it has run the shell, it holds the test's arguments (or none that
  // this process may read, once it has taken the account).
  std::vector<std::string> arguments;
  while (!held.ended() && (!platform::process_arguments(static_cast<DWORD>(child), arguments) || arguments != given)) {
    ::usleep(1000);
  }
  ASSERT_EQ(arguments, given);
  ASSERT_TRUE(platform::process_user_ids(static_cast<DWORD>(child), real, effective));
  EXPECT_EQ(real, other);
  EXPECT_EQ(effective, other);
  ASSERT_TRUE(held.end());
  EXPECT_FALSE(platform::process_user_ids(static_cast<DWORD>(child), real, effective));
}

TEST(ProcessFacts, StatusValuesInBytes) {
  const std::string status = "Name:\tx\nVmSize:\t  1000 kB\nVmRSSx:\t9 kB\nVmRSS:\t 200 kB\nThreads:\t3\n";
  EXPECT_EQ(1000u * 1024, proc_status_value(status, "VmSize"));
  EXPECT_EQ(200u * 1024, proc_status_value(status, "VmRSS"));  // not the longer name before it
  EXPECT_EQ(3u, proc_status_value(status, "Threads"));
  EXPECT_EQ(0u, proc_status_value(status, "VmSwap"));
  EXPECT_EQ(0u, proc_status_value("VmSize:", "VmSize"));
}

}  // namespace
