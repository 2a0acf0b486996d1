// The diagnostic command of a suspect task, started as a real program that
// records its argument vector.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "database/local_settings.h"
#include "foundation/file_name.h"
#include "foundation/settings.h"
#include "logging/batutil.h"
#include "platform/process.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/vault_test_environment.h"

namespace {

using DataObjects::TaskDataObject;
using vault_test::MemoryTaskDatabase;

// The lines the helper wrote, once there are `count`; empty after ten seconds.
std::vector<std::string> argumentsWritten(const std::string& path, std::size_t count) {
  // The helper is another process and may not have created the file yet, so it is opened afresh in
  // each round; a file that is not there simply gives no lines.
  for (int round = 0; round < 1000; ++round) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

class LocalSettingsDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MemoryTaskDatabase::clear();
    MemoryTaskDatabase::install();
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
    vault_test::make_dirs(vault_test::root() + "/drives/c/Bin");
    // The link gives the helper a path on drive C, which is how the command below names it.
    ASSERT_EQ(0, ::symlink((vault_test::helper_dir() + "/platform_ipc_helper").c_str(),
                           (vault_test::root() + "/drives/c/Bin/helper").c_str()));
    out = vault_test::root() + "/args.txt";
    // out is set first because it becomes part of the command: the helper writes its arguments to
    // that file, where argumentsWritten looks for them.
    sys_setconfigstr("SuspectDiagnosticCmd", ("C:\\Bin\\helper write-args " + out).c_str());
    task.id = 17;
    task.name = "Daily";
    task.standalone = true;
    task.synchLocation = "C:\\Sync\\T\\";
    MemoryTaskDatabase::tasks()[17] = task;
  }
  void TearDown() override { MemoryTaskDatabase::remove(); }

  TaskDataObject task;
  std::string out;
};

TEST_F(LocalSettingsDiagnosticsTest, ASuspectTaskStartsTheCommandWithItsArguments) {
  LocalSettings::markTaskAsSuspect(task, "x", true);
  ASSERT_EQ(1u, MemoryTaskDatabase::updates().size());
  EXPECT_EQ(TaskDataObject::Suspect, MemoryTaskDatabase::updates()[0].status);
  // Names and values alternate. The process and thread are those of the caller, which here is the
  // test itself.
  const std::vector<std::string> expected = {"task",  "17", "pid", std::to_string(GetCurrentProcessId()),
                                             "tid",   std::to_string(GetCurrentThreadId()), "error", "x"};
  EXPECT_EQ(expected, argumentsWritten(out, expected.size()));
}

TEST_F(LocalSettingsDiagnosticsTest, QuotesInTheReasonAndTheLogNameArriveWhole) {
  vault_test::make_dirs(vault_test::root() + "/drives/c/logs");
  batutil_LogOpen("C:\\logs", "diag run", 0, 0);
  const std::string logName = VFileName(batutil_GetLogName()).GetPart(14);
  ASSERT_FALSE(logName.empty());
  sys_setconfignum("UseNeedPIF", 1);
  // The reason has inner quotes and ends in a backslash, which in a quoted Windows argument would
  // escape the closing quote unless it is doubled.
  LocalSettings::markTaskAsSuspect(task, "index \"7\" bad \\", true);
  // Eleven lines: the eight of the plain case, two for the open log and one for UseNeedPIF.
  const std::vector<std::string> lines = argumentsWritten(out, 11);
  ASSERT_EQ(11u, lines.size());
  EXPECT_EQ("error", lines[6]);
  EXPECT_EQ("index \"7\" bad \\", lines[7]);
  EXPECT_EQ("logfile", lines[8]);
  EXPECT_EQ(logName, lines[9]);
  // A position of 0 means the argument begins with the switch; what follows it is not checked.
  EXPECT_EQ(0u, lines[10].find("/needpif:"));
}

}  // namespace
