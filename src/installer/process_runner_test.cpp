#include "installer/process_runner.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "installer/unexpected_error.h"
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

}  // namespace
