#include "installer/process_runner.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
