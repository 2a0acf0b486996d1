#include "installer/process_runner.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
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
#include "tests/support/account_tracer.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"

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
              "The process sh did not end within its time limit of 1 seconds (\"ToolTimeLimit\" in "
              "HKLM\\SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config) and was stopped: "
              "'/bin/sh -c sleep sh SAPWD=********'");
  }
  sys_setconfignum("ToolTimeLimit", 0);  // the default
  EXPECT_EQ(Corvell::ProcessRunner::RunProcessAs("nobody", "/bin/sh -c \"exit 4\"", "sh"), 4);
  EXPECT_EQ(corvell_testing::installationLog("runner.log").find("Hidden-3"), std::string::npos);
}

// A program the account traces and never waits for: its end, killed at
// the limit, is the tracer's to take. The call fails a short grace after
// the limit, naming the tracer, as the account's doing.
TEST(ProcessRunner, AProgramTheAccountTracesFailsNamingItsTracer) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  corvell_testing::useInstallationLog("runner.log");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chmod(vault_test::root().c_str(), 0711), 0);  // for the account to reach its folder
  const std::string folder = vault_test::root() + "/traced", script = folder + "/tool.sh";
  vault_test::make_dirs(folder);
  ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  vault_test::write_file(script, vault_test::AccountTracer::prologue() + "sleep 600\n");
  sys_setconfignum("ToolTimeLimit", 3);  // seconds for the tracer to seize it
  vault_test::AccountTracer tracer(folder, "nobody");
  vault_test::ForkedChild run([&](vault_test::ForkedChild&) {
    try {
      Corvell::ProcessRunner::RunProcessAs("nobody", "/bin/sh " + script + " " + folder, "tool.sh");
    } catch (const Corvell::unexpected_error& error) {
      vault_test::write_file(folder + "/said", error.text());
      return error.code() == ERROR_TIMEOUT ? 0 : 1;
    }
    return 2;
  });
  ASSERT_EQ(run.wait_for(30), 0);
  sys_setconfignum("ToolTimeLimit", 0);
  ASSERT_EQ(::access((folder + "/seized").c_str(), F_OK), 0) << "the account could not trace the program here";
  EXPECT_EQ(vault_test::file_contents(folder + "/said"),
            "The process tool.sh did not end within its time limit of 3 seconds (\"ToolTimeLimit\" in "
            "HKLM\\SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config) and was stopped, but process " +
                std::to_string(tracer.pid()) + ", which traces it, holds its end: 'tool.sh'");
}

}  // namespace
