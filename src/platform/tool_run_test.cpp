#include "platform/tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/account_ids.h"
#include "platform/last_error.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::ToolRun;

TEST(ToolRun, KeepsWhatTheToolSaysAndHowItEnded) {
  struct Case {
    const char* script;
    bool merge;
    int exitCode;
    const char* output;
    const char* errors;
  };
  for (const Case& c :
       {Case{"echo out; echo err >&2; exit 3", true, 3, "out\nerr\n", ""},
        Case{"echo out; echo err >&2", false, 0, "out\n", "err\n"},
        Case{"read line; echo \"[$line]\"", true, 0, "[]\n", ""}, Case{"kill -9 $$", true, 128 + SIGKILL, "", ""}}) {
    ToolRun run;
    ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c", c.script}, c.merge, run)) << c.script;
    EXPECT_TRUE(run.ended) << c.script;
    EXPECT_EQ(run.exit_code, c.exitCode) << c.script;
    EXPECT_EQ(run.output, c.output) << c.script;
    EXPECT_EQ(run.errors, c.errors) << c.script;
    EXPECT_FALSE(run.cut) << c.script;
  }
}

// The end is kept in whole lines: a line the cut would split goes whole,
// whether the cut falls while the tool writes or at its end.
TEST(ToolRun, KeepsTheEndOfLongOutputInWholeLines) {
  struct Case {
    const char* script;
    const char* first;  // the first line kept
  } cases[] = {
      {"head -c 300000 /dev/zero | tr '\\0' a; echo; echo the reason >&2", "the reason\n"},
      {"i=0; while [ $i -lt 20000 ]; do echo line-$i; i=$((i+1)); done", nullptr},
      {"i=0; while [ $i -lt 9000 ]; do echo line-$i; i=$((i+1)); done", nullptr},
  };
  for (const Case& c : cases) {
    ToolRun run;
    ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c", c.script}, true, run)) << c.script;
    EXPECT_TRUE(run.cut) << c.script;
    EXPECT_LE(run.output.size(), platform::kToolOutputLimit) << c.script;
    if (c.first) {
      EXPECT_EQ(run.output, c.first);
      continue;
    }
    ASSERT_GT(run.output.size(), platform::kToolOutputLimit - 16) << c.script;
    EXPECT_EQ(run.output.compare(0, 5, "line-"), 0) << run.output.substr(0, 20);
    EXPECT_EQ(run.output.back(), '\n');
  }
}

// A tool that starts a daemon returns when it ends, though the daemon holds
// its output open.
TEST(ToolRun, EndsWithTheToolNotWithWhatItLeftRunning) {
  ToolRun run;
  ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c", "sleep 600 & echo $!"}, true, run));
  EXPECT_EQ(run.exit_code, 0);
  const int daemon = std::atoi(run.output.c_str());
  ASSERT_GT(daemon, 0);
  ::kill(daemon, SIGKILL);
}

TEST(ToolRun, AToolThatCannotStartIsRefused) {
  ToolRun run;
  SetLastError(0);
  EXPECT_FALSE(platform::run_tool({"/no/such/tool", "secret"}, true, run));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(platform::run_tool({}, true, run));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Run as another account, a tool has that account's ids, groups, home and
// name, and this process's other settings; it starts in "/", holds no
// descriptor of ours, and reaches nothing the account cannot.
TEST(ToolRun, AToolRunAsAnAccountHasThatAccountsIdentityOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  platform::AccountIds nobody;
  ASSERT_TRUE(platform::account_ids("nobody", nobody));
  const std::string folder = vault_test::root() + "/roots";
  vault_test::make_dirs(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  vault_test::write_file(folder + "/secret", "root's\n");
  const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);  // not for the tool
  ASSERT_GE(held, 0);
  ::setenv("VAULT_TOOL_SETTING", "kept", 1);
  ToolRun run;
  ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c",
                                  "echo $(id -u) $(id -g) \"$(id -G)\" $HOME $USER $LOGNAME $VAULT_TOOL_SETTING $(pwd); "
                                  "ls /proc/self/fd | wc -l; cat \"$1\"/secret || echo refused; "
                                  "touch \"$1\"/made || echo refused",
                                  "sh", folder},
                                 true, run, &nobody));
  ::unsetenv("VAULT_TOOL_SETTING");
  ::close(held);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::string groups;
  for (const gid_t group : nobody.groups) groups += (groups.empty() ? "" : " ") + std::to_string(group);
  const std::string identity = std::to_string(nobody.uid) + " " + std::to_string(nobody.gid) + " " + groups + " " +
                               nobody.home + " nobody nobody kept /\n";
  EXPECT_EQ(run.output.substr(0, run.output.find('\n') + 1), identity) << run.output;
  // Its standard streams and the one ls opens to list them.
  EXPECT_NE(run.output.find("\n4\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("root's"), std::string::npos) << run.output;
  EXPECT_NE(::access((folder + "/made").c_str(), F_OK), 0);
  EXPECT_EQ(vault_test::file_contents(folder + "/secret"), "root's\n");

  // A program the account may not run is refused as a tool that cannot start.
  vault_test::write_file(folder + "/tool", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod((folder + "/tool").c_str(), 0700), 0);
  SetLastError(0);
  EXPECT_FALSE(platform::run_tool({folder + "/tool"}, true, run, &nobody));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(platform::account_ids("no-such-account-here", nobody));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NERR_UserNotFound));
}

TEST(ToolRun, PrintableLinesCannotForgeLines) {
  const std::vector<std::string> expected = {"a\\x1B[31mb", "c\\x00d", "\tindented"};
  EXPECT_EQ(platform::printable_lines(std::string("a\x1b[31mb\r\nc\0d \n\n  \n\tindented", 27)), expected);
  EXPECT_TRUE(platform::printable_lines("").empty());
}

}  // namespace
