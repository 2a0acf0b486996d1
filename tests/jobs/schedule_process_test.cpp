// The schedule file changed by several processes at once, and by one that
// is killed mid-way: no entry is lost, and the file is always one store's
// whole text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs/replication_schedule.h"
#include "tests/support/config_file_testing.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Replication::Schedule;

// Forks children that store through Schedule objects of their own, holds them at a common start,
// then judges the outcome from the parent. One test counts what can be loaded afterwards; the
// other compares the raw file with two texts recorded beforehand. Both rely on the fixture to
// reset the schedule file first.
std::string schedulePosix() { return config_testing::confDir() + "/Schedule.cfg"; }

// The 200 padding characters in each command make 300 entries come to more than 60000 characters,
// so a kill has a real chance to land inside a store.
std::vector<ScheduleEntry> entries(const std::string& prefix, int count) {
  std::vector<ScheduleEntry> out(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    pln_str2crn(&out[static_cast<std::size_t>(i)].cron, "0/2/*/*/*");
    out[static_cast<std::size_t>(i)].command = prefix + std::to_string(i) + std::string(200, 'x');
    out[static_cast<std::size_t>(i)].description = prefix + " " + std::to_string(i);
  }
  return out;
}

class ScheduleProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_testing::setUpConfigFiles();
    vault_test::write_file(schedulePosix(), "");
  }
};

TEST_F(ScheduleProcessTest, TwoProcessesStoringAtOnceLoseNoEntry) {
  constexpr int kEach = 15;
  std::vector<std::unique_ptr<vault_test::ForkedChild>> children;
  for (int c = 0; c < 2; ++c) {
    children.emplace_back(new vault_test::ForkedChild([c](vault_test::ForkedChild& self) {
      self.ready_and_wait();
      Schedule schedule;
      for (int i = 0; i < kEach; ++i) {
        ScheduleEntry entry;
        pln_str2crn(&entry.cron, "0/2/*/*/*");
        entry.command = "job.cmd";
        entry.description = "child " + std::to_string(c) + " entry " + std::to_string(i);
        // Each store names only its own description, so the entries of the other process must
        // survive it.
        schedule.storeReplicationEntries({entry}, entry.description);
      }
      return 0;
    }));
  }
  // Both children are ready before either is released; otherwise one could finish its 15 stores
  // before the other begins.
  for (auto& child : children) ASSERT_TRUE(child->await_ready());
  for (auto& child : children) child->go();
  for (auto& child : children) EXPECT_EQ(0, child->wait());

  std::vector<ScheduleEntry> loaded;
  Schedule().loadEntries(loaded, "");
  EXPECT_EQ(loaded.size(), 2u * kEach);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kEach; ++i) {
      std::vector<ScheduleEntry> one;
      Schedule().loadEntries(one, "child " + std::to_string(c) + " entry " + std::to_string(i));
      // "child 0 entry 1" is also the start of "child 0 entry 10" to "child 0 entry 14", so a
      // count of 1 shows that the whole description is matched.
      EXPECT_EQ(one.size(), 1u) << c << " " << i;
    }
  }
}

TEST_F(ScheduleProcessTest, AProcessKilledMidStoreLeavesTheOldOrTheNewFileWhole) {
  const std::vector<ScheduleEntry> first = entries("first", 300);
  const std::vector<ScheduleEntry> second = entries("second", 200);
  Schedule schedule;
  schedule.storeAllEntries(second);
  const std::string secondText = vault_test::file_contents(schedulePosix());
  schedule.storeAllEntries(first);
  const std::string firstText = vault_test::file_contents(schedulePosix());

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    vault_test::ForkedChild child([&](vault_test::ForkedChild& self) {
      self.ready_and_wait();
      Schedule writer;
      for (int i = 0;; ++i) writer.storeAllEntries(i % 2 ? first : second);
      return 0;
    });
    ASSERT_TRUE(child.await_ready());
    child.go();
    ::usleep(static_cast<useconds_t>(500 + 700 * round));
    // The pause before this grows from 500 to 8200 microseconds over the 12 rounds, so the kills
    // fall at different moments.
    child.kill();
    EXPECT_EQ(-1, child.wait());
    const std::string text = vault_test::file_contents(schedulePosix());
    EXPECT_TRUE(text == firstText || text == secondText) << text.size();
    // The lock the child may have died holding is free again.
    std::vector<ScheduleEntry> loaded;
    schedule.loadEntries(loaded, "");
    EXPECT_TRUE(loaded.size() == first.size() || loaded.size() == second.size());
    schedule.storeReplicationEntries(entries("round", 1), "");
    // Puts back one of the two recorded texts. Without it, a child killed before its first store
    // would leave the "round" entry's text, which matches neither.
    schedule.storeAllEntries(round % 2 ? first : second);
  }
}

}  // namespace
