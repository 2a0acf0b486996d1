/*
 * Checks both forms of the timeout text for a task in an in-memory database, and that copies keep
 * the text.
 */
#include "pool/lock_timeout.h"

#include <gtest/gtest.h>

#include "tests/support/memory_task_database.h"

namespace {

using vault_test::MemoryTaskDatabase;

TEST(LockTimeout, NamesTheTaskByItsHierarchyAndTheSafeset) {
  MemoryTaskDatabase::clear();
  MemoryTaskDatabase::install();
  DataObjects::TaskDataObject task;
  task.id = 7;
  task.name = "daily";
  // The key must equal task.id, and the entry must exist before a LockTimeout is built, as its
  // constructor looks up the hierarchy.
  MemoryTaskDatabase::tasks()[7] = task;

  const Pool::Locking::LockTimeout whole(task, 0);
  EXPECT_STREQ("Locking timeout reached, task: cust/loc/host/daily", whole.what());
  const Pool::Locking::LockTimeout one(task, 42);
  EXPECT_STREQ("Locking timeout reached, task: cust/loc/host/daily, safeset: 00000042", one.what());
  Pool::Locking::LockTimeout copy = one;
  EXPECT_STREQ(one.what(), copy.what());
  copy = whole;
  EXPECT_STREQ(whole.what(), copy.what());
  MemoryTaskDatabase::remove();
}

}  // namespace
