/*
 * Pins down the text rules of the policy: entry paths built and taken apart, in-place names read
 * as dates, vault tags and the naming of new directories. The first tests work on strings alone
 * and need neither database nor disk. The last one runs on a fixture, because it depends on a
 * clock that stands still and on drive C: being mapped to a directory under the test root.
 */
#include "pool/secondary_offset_policy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "foundation/error.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/raised_text.h"

namespace {

using Pool::SecondaryOffsetPolicy;

// 17 is padded to the eight digits of "00000017", while 12345678 fills them; a location that
// already ends in a backslash gets no second one. The way back upper-cases the location, so it is
// no exact inverse.
TEST(SecondaryOffsetPolicyTest, EntryPathsAreFormedAndResolvedBack) {
  const std::string path = SecondaryOffsetPolicy::formatSynchEntryPath("D:\\Sec\\vault7\\t", 17);
  EXPECT_EQ(path, "D:\\Sec\\vault7\\t\\00000017.SECONDARY");
  EXPECT_EQ(SecondaryOffsetPolicy::formatSynchEntryPath("D:\\Sec\\", 12345678), "D:\\Sec\\12345678.SECONDARY");
  EXPECT_EQ(SecondaryOffsetPolicy::getSecondaryEntryLocation(path), "D:\\SEC\\VAULT7\\T\\");
}

TEST(SecondaryOffsetPolicyTest, EntryPathsWithoutTheirFormAreRefused) {
  // One text per way to fail: suffix in lower case, no suffix, seven characters before it where
  // eight are needed, and nothing at all.
  for (const char* text : {"D:\\Sec\\00000017.secondary", "D:\\Sec\\{pool-guid}", "1234567.SECONDARY", ""}) {
    try {
      SecondaryOffsetPolicy::getSecondaryEntryLocation(text);
      FAIL() << text;
    } catch (const VaultUtilities::Error& e) {
      EXPECT_STREQ(e.what(), "unexpected secondary logical path format found in the SYNCH.DAT file") << text;
      EXPECT_TRUE(e.matches(1, 4099)) << text;
    }
  }
  // Eight characters before it are enough: the location is then empty.
  EXPECT_EQ(SecondaryOffsetPolicy::getSecondaryEntryLocation("00000001.SECONDARY"), "\\");
}

TEST(SecondaryOffsetPolicyTest, InPlaceDirectoriesGiveTheirDates) {
  // A trailing backslash is not counted: with it "2013-02-28-23-59-0\" has 19 characters, yet it
  // gets the too-short message. The same 18 characters behind "E:\a\b\" pass the length test of
  // the whole path and fail as a component, with (2).
  struct Case {
    const char* path;
    const char* error;  // null: the date 2013-02-28 23:59:07
  } cases[] = {
      {"E:\\vault7\\C\\H_1\\T\\2013-02-28-23-59-07\\", nullptr},
      {"2013-02-28-23-59-07", nullptr},
      {"E:\\a\\b\\2013-02-28-23-59-0", "Unexpected secondary location in-place sub-directory format (2)."},
      {"2013-02-28-23-59-0\\", "Unexpected secondary location in-place sub-directory format."},  // 18 characters
      {"E:\\x\\2013-02-28-23-59-070", "Unexpected secondary location in-place sub-directory format (2)."},  // 20
      {"E:\\x\\2013-02-29-23-59-07", "Unexpected secondary location in-place sub-directory format (3)."},
      {"E:\\x\\2013-13-01-00-00-00", "Unexpected secondary location in-place sub-directory format (3)."},
      {"E:\\x\\abcd-ef-gh-ij-kl-mn", "Unexpected secondary location in-place sub-directory format (3)."},
  };
  for (const Case& c : cases) {
    if (!c.error) {
      const isotime date = SecondaryOffsetPolicy::ExtractTaskInPlacePool(c.path);
      EXPECT_EQ(date.year, 2013) << c.path;
      EXPECT_EQ(date.month, 2) << c.path;
      EXPECT_EQ(date.day, 28) << c.path;
      EXPECT_EQ(date.hour, 23) << c.path;
      EXPECT_EQ(date.minute, 59) << c.path;
      EXPECT_EQ(date.second, 7) << c.path;
      continue;
    }
    try {
      SecondaryOffsetPolicy::ExtractTaskInPlacePool(c.path);
      FAIL() << c.path;
    } catch (const VaultUtilities::Error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.path;
      EXPECT_TRUE(e.matches(1, 4100)) << c.path;
    }
  }
}

TEST(SecondaryOffsetPolicyTest, InPlaceNamesAreValidDates) {
  // 2024 is a leap year and 2023 is not, so 29 February needs a real calendar check, not just a
  // range of 1 to 31.
  EXPECT_TRUE(SecondaryOffsetPolicy::IsValidTaskInPlacePool("2024-02-29-00-00-00"));
  EXPECT_FALSE(SecondaryOffsetPolicy::IsValidTaskInPlacePool("2023-02-29-00-00-00"));
  EXPECT_FALSE(SecondaryOffsetPolicy::IsValidTaskInPlacePool("2023-01-01-24-00-00"));
  EXPECT_FALSE(SecondaryOffsetPolicy::IsValidTaskInPlacePool("vault7"));
  EXPECT_FALSE(SecondaryOffsetPolicy::IsValidTaskInPlacePool(""));
}

TEST(SecondaryOffsetPolicyTest, VaultTagOfAnExplicitIdAsksNoDatabase) {
  // No database is configured in this test: a look-up would raise.
  std::string path = "E:\\Sec\\";
  SecondaryOffsetPolicy::prependVaultTag(path, 7);
  EXPECT_EQ(path, "E:\\Sec\\vault7\\");
  path.clear();
  // One below kDatabaseVault, the highest id that still counts as explicit. The id must print as
  // unsigned; as a signed 32-bit number it would read -2.
  SecondaryOffsetPolicy::prependVaultTag(path, 4294967294u);
  EXPECT_EQ(path, "vault4294967294\\");
}

class InPlaceClockTest : public vault_test::LogFileTest {};

TEST_F(InPlaceClockTest, NewInPlaceDirectoryIsNamedAfterTheUtcTime) {
  std::string path = "C:\\Sec\\vault7\\";
  // Without `create` only text is made. This has to come before the creating call: both get the
  // same name, and stat would then find the directory.
  SecondaryOffsetPolicy::appendNewTaskInPlacePool(path, false);
  EXPECT_EQ(path, "C:\\Sec\\vault7\\2012-01-05-13-45-12\\");
  struct stat st;
  EXPECT_NE(::stat((vault_test::root() + "/drives/c/Sec/vault7/2012-01-05-13-45-12").c_str(), &st), 0);

  path = "C:\\Sec\\vault7\\";
  SecondaryOffsetPolicy::appendNewTaskInPlacePool(path, true);
  ASSERT_EQ(::stat((vault_test::root() + "/drives/c/Sec/vault7/2012-01-05-13-45-12").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(SecondaryOffsetPolicy::IsValidTaskInPlacePool("2012-01-05-13-45-12"));
  EXPECT_EQ(SecondaryOffsetPolicy::ExtractTaskInPlacePool(path).hour, 13);
}

}  // namespace
