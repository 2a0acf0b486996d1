#include "pool/pool_info_record.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace Pool {
namespace {

const char* const kGuid = "5b0c2b4e-0000-4000-8000-0000000000a1";

TEST(PoolInfoRecordTest, SameGuidIgnoresBracesAndLetterCaseOnly) {
  const struct {
    const char* one;
    const char* other;
    bool same;
  } cases[] = {
      {kGuid, kGuid, true},
      {kGuid, "{5B0C2B4E-0000-4000-8000-0000000000A1}", true},
      {kGuid, "5b0c2b4e-0000-4000-8000-0000000000a3", false},
      {kGuid, "5b0c2b4e-0000-4000-8000-0000000000a", false},
      {"not a guid", "not a guid", false},
      {"{p1}", "{p1}", false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(each.same, PoolInfoRecord::sameGuid(each.one, each.other)) << each.one << " " << each.other;
    EXPECT_EQ(each.same, PoolInfoRecord::sameGuid(each.other, each.one)) << each.other << " " << each.one;
  }
}

TEST(MountPlanTest, ReadsBackWhatItWrites) {
  MountPlan plan;
  plan.taskGuid = kGuid;
  plan.computerId = 4294967295u;
  EXPECT_EQ(std::string("MountPlan 1\nTask ") + kGuid + "\nComputer 4294967295\n", plan.text());
  plan.addedPools = {"{m1}", "{m2}"};
  const MountPlan read = MountPlan::parse(plan.text());
  EXPECT_EQ(plan.taskGuid, read.taskGuid);
  EXPECT_EQ(plan.computerId, read.computerId);
  EXPECT_EQ(plan.addedPools, read.addedPools);
  EXPECT_TRUE(read.added("{m2}"));
  EXPECT_FALSE(read.added("{m3}"));
}

// Anything but a whole plan is refused: a cut one, lines out of order,
// values out of range, pool names that could leave the directory.
TEST(MountPlanTest, RefusesTextsThatAreNoWholePlan) {
  const std::string head = std::string("MountPlan 1\nTask ") + kGuid + "\n";
  const std::string refused[] = {
      "",
      "MountPlan 1\n",
      head,
      head + "Computer 7",
      head + "Computer 7\nPool {m1}",
      "MountPlan 2\nTask " + std::string(kGuid) + "\nComputer 7\n",
      "MountPlan 1\nTask not-a-guid\nComputer 7\n",
      "MountPlan 1\nComputer 7\nTask " + std::string(kGuid) + "\n",
      head + "Computer \n",
      head + "Computer -1\n",
      head + "Computer 4294967296\n",
      head + "Computer 12345678901\n",
      head + "Computer 7\nPool ..\n",
      head + "Computer 7\nPool a\\b\n",
      head + "Computer 7\nPool \n",
      head + "Computer 7\nPool " + std::string(52, 'p') + "\n",
      head + "Computer 7\nTask " + std::string(kGuid) + "\n",
      head + "Computer 7\n\n",
  };
  for (const std::string& text : refused) {
    EXPECT_THROW(MountPlan::parse(text), std::runtime_error) << text;
  }
}

}  // namespace
}  // namespace Pool
