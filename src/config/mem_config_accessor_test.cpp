/*
 * Exercises the shared-memory settings store from both sides: through the accessor, and through a
 * second mapping of the same block that reads or changes its raw bytes. Each test gets its own
 * accessor from the fixture, while RawBlock stands in for another process, so layout, stamp and
 * count can be checked without trusting the accessor's answers. Byte offsets are written out as
 * plain numbers, so a change of the block layout has to be followed here by hand. One test runs a
 * real child process, because the stamp is a process id and two accessors in one process could not
 * tell each other's writes apart.
 */
#include "config/mem_config_accessor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "platform/shared_segment.h"
#include "tests/support/child_process.h"

namespace {

// The block as another process sees it.
struct RawBlock {
  CSharedMemoryUtil memory;
  // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
  // used in a constructor.
  RawBlock() { EXPECT_TRUE(memory.Init(CMemConfigAccessor::kBlockSize)); }
  std::uint8_t* data() { return static_cast<std::uint8_t*>(memory.GetData()); }
  std::uint32_t word(int offset) {
    // Copied out in host byte order, which suits the header words and hashes; numbers in slots are
    // big-endian and are compared as bytes instead.
    std::uint32_t value;
    std::memcpy(&value, data() + offset, 4);
    return value;
  }
};

class MemConfigAccessorTest : public testing::Test {
 protected:
  CMemConfigAccessor accessor;
  // The same object seen through its interface: tests use this for the calls that log a failure,
  // and the accessor itself for those that return a bool.
  DatabaseInterfaces::GlobalSettingInterface& settings = accessor;
};

TEST_F(MemConfigAccessorTest, NewBlockGivesDefaultsAndIsSharedByName) {
  std::int32_t number = 0;
  std::string text;
  bool flag = false;
  EXPECT_EQ(settings.getGlobalSetting("LogTraceLevel", number, 3), DatabaseInterfaces::ConfigSourceLocal);
  settings.getGlobalSetting("ServerRootDirectory", text, std::string("C:\\Vault"));
  settings.getGlobalSetting("PerfmonEnabled", flag, true);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(text, "C:\\Vault");
  EXPECT_TRUE(flag);

  RawBlock second;
  EXPECT_TRUE(second.memory.AlreadyExist());
  // Reading alone is enough to stamp the block; nothing has been written yet.
  EXPECT_EQ(second.word(0), static_cast<std::uint32_t>(::getpid()));  // stamped by this process
  EXPECT_EQ(second.word(8), 0u);                                      // no entries

  // Not open to every account.
  std::string entry;
  ASSERT_TRUE(platform::SharedSegment::entry_path(CSharedMemoryUtil::m_cstrSMName, entry));
  struct stat st;
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // Read and write for owner and group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(MemConfigAccessorTest, SlotsHoldTextOrBigEndianNumbers) {
  EXPECT_TRUE(accessor.writeSetting("Port", std::int32_t{0x01020304}));
  RawBlock raw;
  EXPECT_EQ(raw.word(8), 1u);
  EXPECT_EQ(raw.word(12), CMemConfigAccessor::getHashCode("Port"));
  // 4012 is the first slot: 8 for the table, 4 for the count and 1000 hashes of 4 bytes. The most
  // significant byte comes first.
  EXPECT_EQ(std::memcmp(raw.data() + 4012, "\x01\x02\x03\x04", 4), 0);

  accessor.writeSetting("Five", std::string("5"));
  std::int32_t number = 0;
  accessor.readSetting("Five", number, 0);
  // The character '5' is 0x35 and becomes the top byte: 0x35000000 is 889192448. Slots carry no
  // type, so the read succeeds with a meaningless number.
  EXPECT_EQ(number, 889192448);  // "5\0\0\0" read as a number
  accessor.writeSetting("One", std::int32_t{1});
  std::string text = "x";
  accessor.readSetting("One", text, std::string("default"));
  // The number 1 is stored as 00 00 00 01, so as text it ends at once. The default is not used,
  // since the entry exists.
  EXPECT_EQ(text, "");  // the number's first byte is 0

  accessor.writeSetting("Short", std::uint16_t{65535});
  accessor.readSetting("Short", number, 0);
  // The 16-bit value is stored widened as 00 00 FF FF, so reading it as 32 bits does not turn it
  // negative.
  EXPECT_EQ(number, 65535);
  accessor.writeSetting("Minus", std::int32_t{-1});
  std::uint16_t small = 0;
  accessor.readSetting("Minus", small, std::uint16_t{0});
  // All four bytes are FF; the 16-bit read keeps the low half.
  EXPECT_EQ(small, 65535);
  bool flag = false;
  accessor.writeSetting("Flag", true);
  accessor.readSetting("Flag", flag, false);
  EXPECT_TRUE(flag);
}

TEST_F(MemConfigAccessorTest, NamesAreKeptAsHashes) {
  // 65 * 31 + 97 and 66 * 31 + 66 both give 2112, which makes the two names one entry below.
  EXPECT_EQ(CMemConfigAccessor::getHashCode("Aa"), 2112u);
  EXPECT_EQ(CMemConfigAccessor::getHashCode("BB"), 2112u);
  EXPECT_EQ(CMemConfigAccessor::getHashCode("\xE9"), 0xFFFFFFE9u);  // bytes count as signed
  accessor.writeSetting("Aa", std::string("first"));
  accessor.writeSetting("BB", std::string("second"));
  std::string text;
  accessor.readSetting("Aa", text, std::string());
  // The write to "BB" replaced the text of "Aa".
  EXPECT_EQ(text, "second");

  accessor.writeSetting("LogTraceLevel", std::int32_t{4});
  std::int32_t level = 0;
  accessor.readSetting("logtracelevel", level, 9);
  EXPECT_EQ(level, 9);  // another entry, unlike registry names
}

TEST_F(MemConfigAccessorTest, TextsUpTo254Characters) {
  // With its NUL this fills the 255-byte slot exactly; one more character must be refused, not
  // cut.
  const std::string longest(254, 'a');
  EXPECT_TRUE(accessor.writeSetting("Text", longest));
  std::string text;
  accessor.readSetting("Text", text, std::string());
  EXPECT_EQ(text, longest);
  EXPECT_FALSE(accessor.writeSetting("Text", std::string(255, 'b')));
  testing::internal::CaptureStdout();
  settings.updateGlobalSetting("Text", std::string(300, 'c'));
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "error saving registry key SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config\\Text"),
            std::string::npos);
  accessor.readSetting("Text", text, std::string());
  // Neither refused write touched the stored text.
  EXPECT_EQ(text, longest);
}

TEST_F(MemConfigAccessorTest, TableHoldsAThousandEntries) {
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(accessor.writeSetting("S" + std::to_string(i), std::int32_t{i}));
  // A full table refuses new names but still lets existing ones be rewritten, as the next line
  // shows.
  EXPECT_FALSE(accessor.writeSetting("OneTooMany", std::int32_t{1}));
  EXPECT_TRUE(accessor.writeSetting("S500", std::int32_t{-500}));
  std::int32_t value = 0;
  accessor.readSetting("S500", value, 0);
  EXPECT_EQ(value, -500);
  accessor.readSetting("OneTooMany", value, 7);
  EXPECT_EQ(value, 7);
  // Also proves that no two of the names share a hash, or the count would have stayed below 1000.
  EXPECT_EQ(RawBlock().word(8), 1000u);
}

TEST_F(MemConfigAccessorTest, DamagedCountGivesDefaultsAndRefusesWrites) {
  accessor.writeSetting("Kept", std::int32_t{5});
  RawBlock raw;
  // One more than the table can hold, so the count cannot be believed.
  const std::uint32_t damaged = 1001, otherStamp = 1;
  std::memcpy(raw.data() + 8, &damaged, 4);
  // Without a foreign stamp the accessor would go on using its own copy, where the count is still
  // 1, and never notice the damage.
  std::memcpy(raw.data(), &otherStamp, 4);  // as if another process wrote it
  std::int32_t value = 0;
  EXPECT_FALSE(accessor.readSetting("Kept", value, 9));
  EXPECT_EQ(value, 9);
  EXPECT_FALSE(accessor.writeSetting("Kept", std::int32_t{6}));
  std::vector<std::string> values;
  EXPECT_FALSE(accessor.readSettings({"Kept"}, values, {"d"}));
  // A failed read still delivers one entry per name, here the default.
  EXPECT_EQ(values, std::vector<std::string>{"d"});
}

TEST_F(MemConfigAccessorTest, DeleteIsRefusedAndLogged) {
  accessor.writeSetting("Stays", std::string("here"));
  testing::internal::CaptureStdout();
  settings.deleteGlobalSetting("Stays");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Deleting Keys from Shared Memory Registry is not supported: "
                                                        "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config\\Stays"),
            std::string::npos);
  std::string text;
  accessor.readSetting("Stays", text, std::string());
  // The entry survives; the refusal shows in the log and is not raised to the caller.
  EXPECT_EQ(text, "here");
}

TEST_F(MemConfigAccessorTest, ManyAtOnce) {
  EXPECT_TRUE(accessor.writeSettings({"A1", "A2"}, {"one", "two"}));
  // The text for "A3" is one character too long. The call reports failure but goes on, so "A4" is
  // stored, unlike the registry store, which stops at the first failure.
  EXPECT_FALSE(accessor.writeSettings({"A3", "A4"}, {std::string(255, 'x'), "four"}));
  std::vector<std::string> values;
  // True although "A3" has no entry: in this store a missing name is a normal read that yields the
  // default, and false is left for a damaged table.
  EXPECT_TRUE(accessor.readSettings({"A1", "A3", "A4"}, values, {"d1", "d3", "d4"}));
  EXPECT_EQ(values, (std::vector<std::string>{"one", "d3", "four"}));
}

TEST_F(MemConfigAccessorTest, WritesAreSeenByTheNextReadOfAnotherProcess) {
  std::int32_t value = 0;
  accessor.readSetting("Anything", value, 0);  // this process's copy is current
  ASSERT_EQ(vault_test::runInChild([] {
              // The child makes its own accessor so that it works under its own process id.
              CMemConfigAccessor child;
              return child.writeSetting("FromChild", std::int32_t{77}) ? 0 : 1;
            }),
            0);
  RawBlock raw;
  EXPECT_NE(raw.word(0), static_cast<std::uint32_t>(::getpid()));  // the child stamped it
  accessor.readSetting("Unrelated", value, 0);
  // The read of an unrelated name found the child's stamp, copied the whole table and put this
  // process's stamp back.
  EXPECT_EQ(raw.word(0), static_cast<std::uint32_t>(::getpid()));
  accessor.readSetting("FromChild", value, 0);
  EXPECT_EQ(value, 77);

  // This process's own write leaves the stamp, so its next read copies nothing:
  // a change behind the stamp's back stays unseen.
  accessor.writeSetting("Own", std::int32_t{1});
  const std::uint32_t two = 0x02000000;                       // big-endian 2
  // Byte 4267 is the second slot, as "FromChild" took the first. The little-endian word lands as
  // 00 00 00 02, which the accessor would read as 2 if it copied the table again.
  std::memcpy(raw.data() + 8 + 4 + 4000 + 255 * 1, &two, 4);  // entry 1 is "Own"
  accessor.readSetting("Own", value, 0);
  EXPECT_EQ(value, 1);
}

}  // namespace
