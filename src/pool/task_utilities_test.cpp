#include "pool/task_utilities.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/power_loss.h"
#include "pool/task_mount_files.h"
#include "tests/support/log_lines.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using vault_test::MemoryTaskDatabase;

// The task's size sums its shares of its online pools; a share the
// database does not find is logged and left out.
TEST(TaskUtilities, TaskSizeGoesOnPastAMissingShare) {
  MemoryTaskDatabase::clear();
  MemoryTaskDatabase::install();
  DataObjects::TaskDataObject task;
  task.id = 4;
  task.name = "Sized";
  task.guid = "{51ED0000-0000-4000-8000-000000000004}";
  MemoryTaskDatabase::pools()[4] = {{"A", 100}, {"B", 50}, {"C", 25}};
  MemoryTaskDatabase::missingShares() = {"B"};
  VBigInt physical(9ull), used(9ull);
  testing::internal::CaptureStdout();
  Pool::TaskUtilities::getTaskSize(task, physical, used);
  const std::string log = vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  MemoryTaskDatabase::remove();
  EXPECT_EQ(125, physical.GetInt64());
  EXPECT_EQ(0, used.GetInt64());
  EXPECT_NE(std::string::npos, log.find("Failed to get Task " + task.toLogString() + " size for the Pool {B}")) << log;
}

// A mount's flush of a folder that cannot be looked at (a FUSE or network
// mount whose server is gone) fails naming it; only a path of another
// provider's, which keeps its files durable itself, is passed over.
TEST(TaskMountFiles, AFlushOfAFolderThatCannotBeLookedAtFails) {
  vault_test::make_dirs(vault_test::root() + "/drives/c/Mounted/T");
  ASSERT_TRUE(platform::power_loss::fail_looks_of(vault_test::root() + "/drives/c/Mounted/T", ENOTCONN));
  const std::string raised = vault_test::raisedText([] { Pool::mount_files::flushPath("C:\\Mounted\\T\\"); });
  platform::power_loss::reset();
  EXPECT_EQ("Failed to flush C:\\Mounted\\T\\: err = " + std::to_string(ENOTCONN), raised);
  EXPECT_EQ("", vault_test::raisedText([] { Pool::mount_files::flushPath("C:\\Mounted\\T\\"); }));
  EXPECT_EQ("", vault_test::raisedText([] { Pool::mount_files::flushPath("cloud:bucket/T"); }));
}

}  // namespace
