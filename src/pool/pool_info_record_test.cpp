#include "pool/pool_info_record.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "tests/support/sealed_text.h"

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

using vault_test::expectEveryCutOrChangeRefused;
using vault_test::sealedText;

const char* const kToken = "0123456789ABCDEF0123456789ABCDEF";

MountPlan twoPoolPlan() {
  MountPlan plan;
  plan.taskGuid = kGuid;
  plan.computerId = 4294967295u;
  plan.token = kToken;
  plan.taskId = 12;
  plan.synchArea = "\\\\srv\\share\\Vault area\\";
  plan.addedPools = {"{m1}", "{m2}"};
  return plan;
}

TEST(MountPlanTest, ReadsBackWhatItWrites) {
  MountPlan plan = twoPoolPlan();
  plan.addedPools.clear();
  EXPECT_EQ(sealedText(std::string("MountPlan 2\nTask ") + kGuid + "\nComputer 4294967295\nToken " + kToken +
                       "\nTaskId 12\nArea \\\\srv\\share\\Vault area\\\n"),
            plan.text());
  plan = twoPoolPlan();
  const MountPlan read = MountPlan::parse(plan.text());
  EXPECT_EQ(plan.taskGuid, read.taskGuid);
  EXPECT_EQ(plan.computerId, read.computerId);
  EXPECT_EQ(plan.token, read.token);
  EXPECT_EQ(plan.taskId, read.taskId);
  EXPECT_EQ(plan.synchArea, read.synchArea);
  EXPECT_EQ(plan.addedPools, read.addedPools);
}

// Anything but a whole plan is refused, each text here with its end mark
// right: lines missing or out of order, values out of range, pool names
// that could leave the directory; and texts whose end mark is wrong.
TEST(MountPlanTest, RefusesTextsThatAreNoWholePlan) {
  const std::string task = std::string("Task ") + kGuid + "\n";
  const std::string tail = "TaskId 3\nArea C:\\P1\\\n";
  const auto plan = [&](const std::string& computer, const std::string& token) {
    return "MountPlan 2\n" + task + "Computer " + computer + "\nToken " + token + "\n" + tail;
  };
  const std::string head = "MountPlan 2\n" + task + "Computer 7\nToken " + kToken + "\n";
  const std::string whole = head + tail;
  const std::string crc = sealedText(whole).substr(sealedText(whole).size() - 9, 8);
  const std::string refused[] = {
      sealedText(""),
      sealedText("MountPlan 2\n"),
      sealedText(head),
      sealedText(head + "TaskId 3\n"),
      sealedText("MountPlan 2\nTask not-a-guid\nComputer 7\nToken " + std::string(kToken) + "\n" + tail),
      sealedText("MountPlan 2\nComputer 7\n" + task + "Token " + kToken + "\n" + tail),
      sealedText(plan("", kToken)),
      sealedText(plan("-1", kToken)),
      sealedText(plan("07", kToken)),
      sealedText(plan("4294967296", kToken)),
      sealedText(plan("12345678901", kToken)),
      sealedText(plan("7", "0123")),
      sealedText(plan("7", "0123456789abcdef0123456789abcdef")),
      sealedText(head + "TaskId x\nArea C:\\P1\\\n"),
      sealedText(head + "TaskId 3\nArea \n"),
      sealedText(head + "TaskId 3\nArea C:\\P1\\\x01\n"),
      sealedText(head + "TaskId 3\nArea " + std::string(261, 'a') + "\n"),
      sealedText(whole + "Pool ..\n"),
      sealedText(whole + "Pool a\\b\n"),
      sealedText(whole + "Pool \n"),
      sealedText(whole + "Pool " + std::string(52, 'p') + "\n"),
      sealedText(whole + task),
      sealedText(whole + "\n"),
      sealedText(whole + "Pool {m1}\r\n"),
      whole,
      whole + "Pool {m1}\n",
      sealedText(whole) + "Pool {m1}\n",
      sealedText(whole) + sealedText(whole),
      whole + "End 6 " + crc,
      whole + "End 6 00000000\n",
      whole + "End 7 " + crc + "\n",
      whole + "End 6 " + crc + " \n",
  };
  ASSERT_NO_THROW(MountPlan::parse(sealedText(whole)));
  for (const std::string& text : refused) {
    EXPECT_THROW(MountPlan::parse(text), std::runtime_error) << text;
  }
}

// A plan of the earlier form, without end mark, token or task id, is
// refused as one of another version.
TEST(MountPlanTest, RefusesAnOlderPlanByItsVersion) {
  try {
    MountPlan::parse(std::string("MountPlan 1\nTask ") + kGuid + "\nComputer 1\nPool {m1}\n");
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ("The mount plan mount.plan is of version 1, not 2", std::string(error.what()));
  }
}

// Every cut of a whole plan (at the end of a line too) and every byte of it
// changed (bits flipped, zeroed) is refused: a cut plan would leave a pool
// out, a pool name changed into another valid one would name another pool.
TEST(MountPlanTest, EveryCutOrChangedByteIsRefused) { expectEveryCutOrChangeRefused<MountPlan>(twoPoolPlan().text()); }

// Names that Windows folds into another (trailing dots and blanks) or
// takes for no name are no plain path component.
TEST(PoolInfoRecordTest, NamesTheFileSystemFoldsAreNoPlainComponent) {
  for (const char* name : {"Moved", "{p1}", ".hidden", "a b", "a.b"}) {
    EXPECT_TRUE(PoolInfoRecord::isPlainPathComponent(name)) << name;
  }
  for (const char* name : {"", ".", "..", "Moved.", "Moved ", "Moved. .", "a\\b", "a/b", "c:d", "a\x01"}) {
    EXPECT_FALSE(PoolInfoRecord::isPlainPathComponent(name)) << name;
  }
}

}  // namespace
}  // namespace Pool
