#include "platform/tool_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/last_error.h"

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

TEST(ToolRun, PrintableLinesCannotForgeLines) {
  const std::vector<std::string> expected = {"a\\x1B[31mb", "c\\x00d", "\tindented"};
  EXPECT_EQ(platform::printable_lines(std::string("a\x1b[31mb\r\nc\0d \n\n  \n\tindented", 27)), expected);
  EXPECT_TRUE(platform::printable_lines("").empty());
}

}  // namespace
