#include "formats/task_row_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/settings.h"
#include "platform/shared_segment.h"
#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"
#include "tests/support/stopped_table_holder.h"

namespace Pool {
namespace {

const char kGuid[] = "5b0c2b4e-0000-4000-8000-0000000000b1";

// What a lock of (guid, computer, name), tried in a new process, raised.
std::string triedElsewhere(const std::string& guid, std::uint32_t computer, const std::string& name) {
  vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
    const std::string text = vault_test::raisedText([&] { TaskRowLock lock(guid, computer, name); });
    return text.empty() ? 0 : text.find("timeout after 200 ms") != std::string::npos ? 1 : 2;
  });
  const int ended = child.wait();
  return ended == 0 ? "" : ended == 1 ? "timeout" : "error " + std::to_string(ended);
}

// A holder in another process keeps out every lock of its GUID, in any
// spelling, and of its name (letter case aside) under its computer, until
// it ends, a kill included; a lock of neither is had at once, and this
// process may take its own again.
TEST(TaskRowLockTest, AHolderKeepsItsGuidAndItsNameUnderItsComputerUntilItEnds) {
  sys_setconfignum("InternalSyncLockTimeout", 200);
  vault_test::ForkedChild holder([](vault_test::ForkedChild& self) {
    TaskRowLock lock(kGuid, 7, "Daily");
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  const std::string other = "5b0c2b4e-0000-4000-8000-0000000000b2";
  EXPECT_EQ("timeout", triedElsewhere("{5B0C2B4E-0000-4000-8000-0000000000B1}", 8, "Weekly"));
  EXPECT_EQ("timeout", triedElsewhere(other, 7, "DAILY"));
  EXPECT_EQ("", triedElsewhere(other, 8, "Daily"));
  EXPECT_EQ("", triedElsewhere(other, 7, "Weekly"));
  holder.kill();
  holder.wait();
  EXPECT_EQ("", triedElsewhere(kGuid, 7, "Daily"));
  TaskRowLock own(kGuid, 7, "Daily");
  EXPECT_EQ("", vault_test::raisedText([] { TaskRowLock again(kGuid, 7, "Daily"); }));
}

// A process stopped while it holds the holder table of the lock's GUID
// name holds no other locker past its wait: the lock answers by its
// time-out, naming the entry, and is had once that process is gone.
TEST(TaskRowLockTest, AProcessStoppedInsideTheNamesTableHoldsNoLockerPastItsWait) {
  sys_setconfignum("InternalSyncLockTimeout", 200);
  const std::string name = "Global\\TaskRow_" + std::string(kGuid);
  std::string entry;
  ASSERT_TRUE(platform::SharedSegment::entry_path(name, entry));
  const auto stopped = vault_test::stoppedInHolderTable(name);
  ASSERT_TRUE(stopped);
  vault_test::ForkedChild locker([&](vault_test::ForkedChild&) {
    const std::string raised = vault_test::raisedText([] { TaskRowLock lock(kGuid, 7, "Daily"); });
    return raised.rfind("Could not obtain the task row lock " + name +
                            ": timeout after 200 ms (InternalSyncLockTimeout): the named object's entry " + entry +
                            " could not be opened in time",
                        0) == 0
               ? 0
               : 1;
  });
  EXPECT_EQ(locker.wait_for(30), 0);
  stopped->kill();
  stopped->wait();
  EXPECT_EQ("", triedElsewhere(kGuid, 7, "Daily"));
}

}  // namespace
}  // namespace Pool
