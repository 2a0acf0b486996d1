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

// `whole` read back by `Text::parse`, and every cut of it (at the end of a
// line too) and every byte of it changed (bits flipped, zeroed) refused.
template <typename Text>
void expectEveryCutOrChangeRefused(const std::string& whole) {
  ASSERT_NO_THROW(Text::parse(whole));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    EXPECT_THROW(Text::parse(whole.substr(0, length)), std::runtime_error) << length;
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    for (int change : {0x01, 0x02, 0x04, 0x20, 0x80, -1}) {
      std::string damaged = whole;
      damaged[at] = change < 0 ? '\0' : static_cast<char>(damaged[at] ^ change);
      if (damaged == whole) continue;
      EXPECT_THROW(Text::parse(damaged), std::runtime_error) << at << " " << change;
    }
  }
}

// Every cut of a whole plan (at the end of a line too) and every byte of it
// changed (bits flipped, zeroed) is refused: a cut plan would leave a pool
// out, a pool name changed into another valid one would name another pool.
TEST(MountPlanTest, EveryCutOrChangedByteIsRefused) { expectEveryCutOrChangeRefused<MountPlan>(twoPoolPlan().text()); }

MountMarker copiedMarker() {
  MountMarker marker;
  marker.taskGuid = kGuid;
  marker.computerId = 7;
  marker.token = kToken;
  marker.copied = true;
  marker.files = {{"synch.dat", CopiedFile{18446744073709551615u, 0x0000abcdu}},
                  {"synch.mir", CopiedFile{0, 0xffffffffu}},
                  {"00000001 copy.sec", CopiedFile{5, 1}}};
  return marker;
}

TEST(MountMarkerTest, ReadsBackWhatItWrites) {
  MountMarker marker;
  marker.taskGuid = kGuid;
  marker.computerId = 7;
  marker.token = kToken;
  EXPECT_EQ(sealedText(std::string("MountMark 3\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\nState open\n"),
            marker.text());
  MountMarker done = copiedMarker();
  done.done = true;
  EXPECT_EQ(sealedText(std::string("MountMark 3\nTask ") + kGuid + "\nComputer 7\nToken " + kToken +
                       "\nState done\nFile synch.dat 18446744073709551615 0000abcd\nFile synch.mir 0 ffffffff\n"
                       "File 00000001 copy.sec 5 00000001\n"),
            done.text());
  const struct {
    bool files, copied, done;
  } states[] = {{false, false, false}, {true, false, false}, {true, true, false}, {true, true, true}};
  for (const auto& state : states) {
    marker = copiedMarker();
    if (!state.files) marker.files.clear();
    marker.copied = state.copied;
    marker.done = state.done;
    const MountMarker read = MountMarker::parse(marker.text());
    EXPECT_EQ(marker.taskGuid, read.taskGuid);
    EXPECT_EQ(marker.computerId, read.computerId);
    EXPECT_EQ(marker.token, read.token);
    EXPECT_EQ(state.done, read.done);
    EXPECT_EQ(state.copied, read.copied);
    ASSERT_EQ(marker.files.size(), read.files.size());
    for (std::size_t at = 0; at < read.files.size(); ++at) {
      EXPECT_EQ(marker.files[at].name, read.files[at].name);
      EXPECT_TRUE(marker.files[at].copy == read.files[at].copy);
    }
    EXPECT_GE(MountMarker::LARGEST, marker.text().size());
  }
  ASSERT_NE(nullptr, done.placed("SYNCH.MIR"));
  EXPECT_EQ(0xffffffffu, done.placed("SYNCH.MIR")->crc);
  EXPECT_EQ(nullptr, done.placed("synch"));
}

// Anything but a whole marker is refused, each text here with its end mark
// right: a state of its own, copied or done without the synchronisation
// files, files out of order, twice, alone or with names that could leave
// the folder, numbers out of their one spelling.
TEST(MountMarkerTest, RefusesTextsThatAreNoWholeMarker) {
  const std::string head = std::string("MountMark 3\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\n";
  const std::string open = head + "State open\n";
  const auto files = [&](const std::string& dat, const std::string& mir) {
    return open + "File synch.dat " + dat + "\nFile synch.mir " + mir + "\n";
  };
  const std::string refused[] = {
      sealedText(head + "State closed\n"),
      sealedText(head + "State done\n"),
      sealedText(head + "State copied\n"),
      sealedText(open + "File synch.dat 1 00000001\n"),
      sealedText(open + "File synch.mir 1 00000001\nFile synch.dat 1 00000001\n"),
      sealedText(open + "File synch.dat 1 00000001\nFile synch.dat 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File synch.mir 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File SYNCH.DAT 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File ..\\a.sec 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File a/b.sec 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File a.sec. 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File  1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "Copied a.sec 1 00000001\n"),
      sealedText(files("01 00000001", "1 00000001")),
      sealedText(files("18446744073709551616 00000001", "1 00000001")),
      sealedText(files("-1 00000001", "1 00000001")),
      sealedText(files("1 0000000A", "1 00000001")),
      sealedText(files("1 0000001", "1 00000001")),
      sealedText(files("1 000000001", "1 00000001")),
      sealedText(files("1  00000001", "1 00000001")),
      sealedText(files("1", "1 00000001")),
      sealedText(files("1 00000001", "00000001")),
      sealedText(files("1 00000001 ", "1 00000001")),
  };
  ASSERT_NO_THROW(MountMarker::parse(sealedText(files("1 00000001", "1 00000001") + "File a b.sec 1 00000001\n")));
  for (const std::string& text : refused) {
    EXPECT_THROW(MountMarker::parse(text), std::runtime_error) << text;
  }
}

// A marker of version 2, as the mount of the last release left it, is read:
// its two copies named once both were made, a state open or done.
TEST(MountMarkerTest, ReadsAMarkerOfTheEarlierForm) {
  const std::string head = std::string("MountMark 2\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\n";
  const std::string copies = "Copied synch.dat 9 0000abcd\nCopied synch.mir 9 0000abcd\n";
  const struct {
    std::string text;
    bool copied, done;
  } read[] = {
      {head + "State open\n", false, false},
      {head + "State open\n" + copies, true, false},
      {head + "State done\n" + copies, true, true},
  };
  for (const auto& each : read) {
    const MountMarker marker = MountMarker::parse(sealedText(each.text));
    EXPECT_EQ(each.copied, marker.copied) << each.text;
    EXPECT_EQ(each.done, marker.done) << each.text;
    EXPECT_EQ(each.copied ? 2u : 0u, marker.files.size()) << each.text;
    if (each.copied) {
      EXPECT_TRUE((CopiedFile{9, 0xabcd}) == *marker.placed("synch.mir"));
    }
  }
  for (const std::string& refused :
       {head + "State copied\n" + copies, head + "State open\n" + copies + "Copied a.sec 1 00000001\n",
        head + "State open\nFile synch.dat 1 00000001\nFile synch.mir 1 00000001\n"}) {
    EXPECT_THROW(MountMarker::parse(sealedText(refused)), std::runtime_error) << refused;
  }
}

// A marker of the first form, which named no copies, is refused as one of
// another version.
TEST(MountMarkerTest, RefusesAnOlderMarkerByItsVersion) {
  try {
    MountMarker::parse(
        sealedText(std::string("MountMark 1\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\nState open\n"));
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ("The mount marker mount.mark is of version 1, not 3", std::string(error.what()));
  }
}

// Every cut of a whole marker and every byte of it changed is refused: a
// changed size or CRC would make a backup's files look like the mount's
// copies, a changed state a half mount look whole.
TEST(MountMarkerTest, EveryCutOrChangedByteIsRefused) {
  MountMarker marker = copiedMarker();
  marker.done = true;
  expectEveryCutOrChangeRefused<MountMarker>(marker.text());
}

// The hidden name of a copy tells the mount that made it.
TEST(MountMarkerTest, HiddenCopiesAreToldByTheirToken) {
  const std::string hidden = MountMarker::temporaryName(kToken, "synch.dat");
  EXPECT_EQ(std::string(".mount-") + kToken + "-synch.dat.part", hidden);
  EXPECT_TRUE(MountMarker::isTemporaryOf(kToken, hidden));
  EXPECT_TRUE(MountMarker::isTemporary(hidden));
  EXPECT_FALSE(MountMarker::isTemporaryOf(std::string(32, 'E'), hidden));
  for (const std::string& name :
       {std::string("synch.dat"), std::string(".mount-") + kToken + "-.part", std::string(".mount-0123-synch.dat.part"),
        std::string(".mount-") + kToken + "synch.dat.part", std::string(".mount-") + kToken + "-synch.dat"}) {
    EXPECT_FALSE(MountMarker::isTemporary(name)) << name;
  }
}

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
