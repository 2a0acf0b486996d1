#include "installer/process_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "installer/unexpected_error.h"
#include "platform/last_error.h"
#include "tests/support/corvell_testing.h"

namespace {

TEST(ProcessRunner, AnswersTheExitCodeAndLogsOnlyTheLineToLog) {
  corvell_testing::useInstallationLog("runner.log");
  EXPECT_EQ(Corvell::ProcessRunner::RunProcess("/bin/sh -c \"exit 3\"", "the shell, ending 3"), 3);
  EXPECT_EQ(Corvell::ProcessRunner::RunProcess("/bin/true", "true"), 0);
  try {
    Corvell::ProcessRunner::RunProcess("/no/such/setup SAPWD=\"Hidden-1\"", "setup SAPWD=\"********\"");
    ADD_FAILURE() << "a missing program ran";
  } catch (const Corvell::unexpected_error& error) {
    EXPECT_EQ(error.text(), "Could not launch process setup SAPWD=\"********\"");
  }
  const std::string log = corvell_testing::installationLog("runner.log");
  EXPECT_NE(log.find("Running the process : 'the shell, ending 3'"), std::string::npos);
  EXPECT_EQ(log.find("Hidden-1"), std::string::npos);
}

// A failing tool's own reason reaches the log after the line that started
// it; what the logged line hides stays hidden in what the tool says.
TEST(ProcessRunner, LogsWhatTheProgramSaidWithoutWhatTheLineHides) {
  corvell_testing::useInstallationLog("runner.log");
  EXPECT_EQ(Corvell::ProcessRunner::RunProcess(
                "/bin/sh -c \"echo initdb: could not write file: No space left on device >&2; exit 1\"", "initdb"),
            1);
  EXPECT_EQ(Corvell::ProcessRunner::RunProcess("/bin/echo SAPWD=Hidden-2 \"and Hidden-2 again\"",
                                               "echo SAPWD=******** \"and ******** again\""),
            0);
  EXPECT_EQ(Corvell::ProcessRunner::RunProcess("/bin/printf \"forged\\nCorvell: line\\033[2J\\n\"", "printf"), 0);
  std::vector<std::string> lines;
  std::istringstream log(corvell_testing::installationLog("runner.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  const std::vector<std::string> expected = {
      "Corvell: Running the process : 'initdb'",
      "Corvell: Output of the process : initdb: could not write file: No space left on device",
      "Corvell: Running the process : 'echo SAPWD=******** \"and ******** again\"'",
      // Every word the logged line does not show is hidden whole.
      "Corvell: Output of the process : ******** ********",
      "Corvell: Running the process : 'printf'",
      "Corvell: Output of the process : forged",
      "Corvell: Output of the process : Corvell: line\\x1B[2J"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expected.size()), lines.end()),
            expected);
}

// No part of a secret reaches the log: not where the cut of a long output
// falls inside it, whatever its length against the cut, nor the value of a
// hidden switch printed alone when the logged line is a word short.
TEST(ProcessRunner, NoPartOfASecretSurvivesTheCutOfALongOutput) {
  corvell_testing::useInstallationLog("runner.log");
  const std::string secrets[] = {"Zq7Secret-4f9c2j", "Zq7Secret-4f9c2", "Zq7Secret-4f9c2jk", "Zq7Secret-4f9c2jk5Lm0"};
  for (const std::string& secret : secrets) {
    // Past the end cut alone, and past the cut made while the tool writes.
    for (const int lines : {6000, 12000}) {
      const std::string script =
          "i=0; while [ $i -lt " + std::to_string(lines) + " ]; do echo \\\"${1#*=}\\\"; i=$((i+1)); done";
      EXPECT_EQ(Corvell::ProcessRunner::RunProcess("/bin/sh -c \"" + script + "\" sh SAPWD=" + secret,
                                                   "sh -c script sh SAPWD=********"),
                0);
    }
  }
  const std::string switchSecret = "Sw1tch-Secret-77";
  EXPECT_EQ(Corvell::ProcessRunner::RunProcess("/bin/sh -c \"echo \\\"${1#*:}\\\"\" sh /p:" + switchSecret,
                                               "sh -c script sh"),
            0);
  const std::string log = corvell_testing::installationLog("runner.log");
  EXPECT_NE(log.find("Output of the process (its end only)"), std::string::npos);
  EXPECT_NE(log.find("Output of the process : ********\n"), std::string::npos);
  std::vector<std::string> all(std::begin(secrets), std::end(secrets));
  all.push_back(switchSecret);
  for (const std::string& secret : all) {
    // Neither the end nor the start of a secret of four characters or more.
    for (std::size_t cut = 0; cut + 4 <= secret.size(); ++cut) {
      EXPECT_EQ(log.find(secret.substr(cut)), std::string::npos) << secret.substr(cut);
      EXPECT_EQ(log.find(secret.substr(0, secret.size() - cut)), std::string::npos)
          << secret.substr(0, secret.size() - cut);
    }
  }
}

// A program run as an account that outlasts "ToolTimeLimit" is stopped,
// and the call fails naming it as its line to log shows it (never with
// what that hides) and the time waited.
TEST(ProcessRunner, AProgramRunAsAnAccountEndsAtItsTimeLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  corvell_testing::useInstallationLog("runner.log");
  sys_setconfignum("ToolTimeLimit", 1);
  try {
    Corvell::ProcessRunner::RunProcessAs("nobody", "/bin/sh -c \"sleep 600\" sh SAPWD=Hidden-3",
                                         "/bin/sh -c sleep sh SAPWD=********");
    ADD_FAILURE() << "the program was not stopped";
  } catch (const Corvell::unexpected_error& error) {
    EXPECT_EQ(error.code(), static_cast<std::uint32_t>(ERROR_TIMEOUT));
    EXPECT_EQ(error.text(),
              "The process sh did not end within its time limit of 1 seconds (\"ToolTimeLimit\") and was stopped: "
              "'/bin/sh -c sleep sh SAPWD=********'");
  }
  sys_setconfignum("ToolTimeLimit", 0);  // the default
  EXPECT_EQ(Corvell::ProcessRunner::RunProcessAs("nobody", "/bin/sh -c \"exit 4\"", "sh"), 4);
  EXPECT_EQ(corvell_testing::installationLog("runner.log").find("Hidden-3"), std::string::npos);
}

}  // namespace
