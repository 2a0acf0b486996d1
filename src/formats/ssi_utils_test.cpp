/*
 * Checks the SSI file helpers in two groups: name parsing, building, sorting and splitting, which
 * need no disk, and the functions that read or change files. For the second group the fixture
 * makes files through host paths below the test root, and the helpers reach the same files as
 * C:\v\name. Failures are checked by their exact text, which raisedText hands back from the call
 * in its lambda. The function objects are run through std::for_each, or called directly, over
 * paths or numbers in sequence order.
 */
#include "formats/ssi_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tests/support/raised_text.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace SsiUtils;

// Files under C:\v, made on the test's own drive.
class SsiFilesTest : public ::testing::Test {
 protected:
  // With an empty name posix() gives the directory itself, so C:\v is there before a test lists it
  // or writes to it.
  void SetUp() override { vault_test::make_dirs(posix("")); }

  // The host's spelling of C:\v\name. Both spellings must lead to the same file, or a test would
  // prepare one file and examine another.
  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/v/" + name; }

  // A file of `size` bytes (holes read as zeros).
  static void makeFile(const std::string& name, std::uintmax_t size) {
    // resize_file fails on a file that does not exist, so an empty one is written first and then
    // grown.
    vault_test::write_file(posix(name), "");
    std::filesystem::resize_file(posix(name), size);
  }

  // Asks the standard library and not getFileSize, so a wrong size there cannot hide a wrong cut.
  static std::uintmax_t sizeOf(const std::string& name) { return std::filesystem::file_size(posix(name)); }
};

using vault_test::raisedText;

TEST(SsiNames, NamesAndTokens) {
  EXPECT_EQ(MakeSsiFileName("D:\\v\\", 12, 1), "D:\\v\\00000012.SSI");
  EXPECT_EQ(MakeSsiFileName("D:\\v\\", 12, 3), "D:\\v\\00000012.S03");
  // Two digits are the least width and not a limit: 100 is written in full.
  EXPECT_EQ(MakeSsiFileName("D:\\v\\", 12, 100), "D:\\v\\00000012.S100");
  EXPECT_EQ(MakeSsiFileName("", 12, 0), "00000012.S00");
  EXPECT_EQ(GetSsiExportedToken(7), "00000007.EOS");
}

TEST(SsiNames, NumberParsers) {
  struct Case {
    const char* path;
    std::uint32_t safeset;   // 0: refused
    std::uint32_t sequence;  // 0: refused
  };
  // The directory "12" before x00000012 must not be taken for a safeset number. In the last row
  // 99999999999 is more than 32 bits can hold (4294967295), so it has to be refused and not
  // wrapped into a smaller number.
  const Case cases[] = {
      {"D:\\v\\00000012.SSI", 12, 1},
      {"D:\\v\\00000012.ssi", 12, 1},
      {"00000012.S02", 12, 2},
      {"D:\\v\\99999999.S100", 99999999, 100},
      {"D:\\v\\00000012.S7x", 12, 7},   // digits up to the first other character
      {"D:\\v\\00000000.SSI", 0, 1},    // safeset 0 is outside 1 to 99999999
      {"D:\\v\\100000000.S01", 0, 0},   // too large; sequence 1 only as "SI"
      {"D:\\12\\x00000012.SX1", 0, 0},  // no leading digits in the name
      {"D:\\v\\00000012", 12, 0},       // no "."
      {"D:\\v\\00000012.S", 12, 0},     // nothing after ".S"
      {"D:\\v\\000000120000000000000000012.S99999999999", 0, 0},
  };
  for (const Case& c : cases) {
    // 0 can stand for a refusal because accepted numbers start at 1 in both parsers. The two
    // halves of a row are independent: one name may have a good safeset and a bad sequence.
    if (c.safeset) {
      EXPECT_EQ(safesetNumberFromFileName(c.path), c.safeset) << c.path;
    } else {
      EXPECT_EQ(raisedText([&] { safesetNumberFromFileName(c.path); }),
                std::string("could not determine safeset number from file: ") + c.path);
    }
    if (c.sequence) {
      EXPECT_EQ(ssiNumberFromFileName(c.path), c.sequence) << c.path;
    } else {
      EXPECT_EQ(raisedText([&] { ssiNumberFromFileName(c.path); }),
                std::string("could not determine ssi sequence for file: ") + c.path);
    }
  }
}

TEST(SsiNames, SortingNeedsAWholeGroup) {
  const std::vector<std::string> sorted = {"C:\\v\\00000012.SSI", "C:\\v\\00000012.S02", "C:\\v\\00000012.S03"};
  // The input has ".ssi" and the result ".SSI": what comes back is the standard spelling of each
  // name, so a caller cannot count on finding its own strings in it.
  EXPECT_EQ(SortSsiFileGroup({"C:\\v\\00000012.S03", "C:\\v\\00000012.ssi", "C:\\v\\00000012.S02"}), sorted);
  EXPECT_EQ(SortSsiFileGroup({"C:\\v\\00000012.S02", "C:\\v\\00000012.S03", "C:\\v\\00000012.SSI"}), sorted);
  // No paths is not an error, although an empty group lacks its first file.
  EXPECT_TRUE(SortSsiFileGroup({}).empty());
  EXPECT_EQ(raisedText([] {
              SortSsiFileGroup({"C:\\v\\00000012.SSI", "C:\\v\\00000012.S03"});
            }),
            "inconsistent ssi sequence given for sorting");
  // 2 and 3 follow each other without a gap; what is refused is a group that does not start at 1.
  EXPECT_EQ(raisedText([] {
              SortSsiFileGroup({"C:\\v\\00000012.S02", "C:\\v\\00000012.S03"});
            }),
            "inconsistent ssi sequence given for sorting");
  // A name twice: the count would pass with .S02 missing.
  EXPECT_EQ(raisedText([] {
              SortSsiFileGroup({"C:\\v\\00000012.SSI", "C:\\v\\00000012.S03", "C:\\v\\00000012.S03"});
            }),
            "inconsistent ssi sequence given for sorting");
  // A name that cannot be parsed is reported with the parser's own text, which names the path, and
  // not as an inconsistent sequence.
  EXPECT_EQ(raisedText([] {
              SortSsiFileGroup({"C:\\v\\00000012.SSI", "C:\\v\\00000012.SX1"});
            }),
            "could not determine ssi sequence for file: C:\\v\\00000012.SX1");
}

TEST(SsiNames, SortedGroupLimits) {
  EXPECT_EQ(MakeSortedSsiFileGroup("C:\\v\\", 12, 1, 3),
            (std::vector<std::string>{"C:\\v\\00000012.SSI", "C:\\v\\00000012.S02", "C:\\v\\00000012.S03"}));
  // The suffix grows from two digits to three between 99 and 100, so these names would be in the
  // wrong order if sorted as text.
  EXPECT_EQ(MakeSortedSsiFileGroup("", 5, 99, 100), (std::vector<std::string>{"00000005.S99", "00000005.S100"}));
  EXPECT_EQ(MakeSortedSsiFileGroup("", 5, 65535, 65535).size(), 1u);
  // One pair for each broken rule: first below 1, first above last, last above 65535, and a
  // negative first. The text must repeat the numbers as given, with the sign.
  const int refused[][2] = {{0, 3}, {4, 3}, {1, 65536}, {-1, 2}};
  for (const auto& r : refused) {
    EXPECT_EQ(raisedText([&] { MakeSortedSsiFileGroup("", 5, r[0], r[1]); }),
              "attempting to generate inconsistent SSI file sequence:  " + std::to_string(r[0]) + "  to  " +
                  std::to_string(r[1]));
  }
}

TEST(SsiNames, VerifierSplitsTheGroup) {
  SsiFileGroupVerifier verifier;
  // Sequence 4 is left out, so a part that holds both 3 and 5 has a gap.
  for (const char* path : {"x\\00000001.SSI", "x\\00000001.S02", "x\\00000001.S03", "x\\00000001.S05"}) verifier(path);
  verifier.splitSsiSequence(3, false);
  EXPECT_EQ(verifier.getLeftSsiSequence(), (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(verifier.getRightSsiSequence(), (std::set<std::uint32_t>{3, 5}));
  EXPECT_TRUE(verifier.isLeftSsiSequenceOk(2));
  // {1, 2} has no gap but ends at 2, so it is refused for n = 3.
  EXPECT_FALSE(verifier.isLeftSsiSequenceOk(3));
  EXPECT_FALSE(verifier.isRightSsiSequenceOk(3));  // gap between 3 and 5

  // A new split starts again from the collected numbers and replaces both parts: now {1, 2, 3} and
  // {5}.
  verifier.splitSsiSequence(3, true);
  EXPECT_TRUE(verifier.isLeftSsiSequenceOk(3));
  EXPECT_TRUE(verifier.isRightSsiSequenceOk(0));  // split with n: only the gap test ({5})

  // 6 is above every member, so the left part is the whole group and the right part is empty.
  verifier.splitSsiSequence(6, true);
  EXPECT_FALSE(verifier.isLeftSsiSequenceOk(5));  // 1, 2, 3, 5 has a gap
  EXPECT_TRUE(verifier.isRightSsiSequenceOk(6));  // empty with the flag
  verifier.splitSsiSequence(6, false);
  EXPECT_FALSE(verifier.isRightSsiSequenceOk(6));  // empty without it

  SsiFileGroupVerifier whole;
  whole("x\\00000001.S02");
  whole("x\\00000001.S03");
  whole.splitSsiSequence(2, false);
  EXPECT_FALSE(whole.isLeftSsiSequenceOk(1));  // empty left part
  EXPECT_TRUE(whole.isRightSsiSequenceOk(2));
  // std::for_each takes and returns its function object by value, so a copy has to carry the
  // collected numbers and the split with it.
  SsiFileGroupVerifier copy = whole;
  EXPECT_EQ(copy.getRightSsiSequence(), whole.getRightSsiSequence());
}

TEST_F(SsiFilesTest, OffsetsMapToTheFileThatHoldsThem) {
  makeFile("00000012.SSI", 100000);
  makeFile("00000012.S02", 50000);  // 17232 data bytes
  struct Case {
    std::int64_t offset;
    bool found;
    std::uint32_t sequence;
    std::int64_t inFile;
  };
  // An offset equal to the data counted so far still belongs to the earlier file: 100000 is the
  // end of file 1, and 100001 is offset 1 of file 2. The result counts data bytes without the
  // 32768 at the start, so 117232 gives 117232 - 100000 = 17232. The smallest 64-bit value would
  // overflow if a size were subtracted from it.
  const Case cases[] = {
      {0, true, 1, 0},
      {1, true, 1, 1},
      {100000, true, 1, 100000},
      {100001, true, 2, 1},
      {117232, true, 2, 17232},
      {117233, false, 0, 0},
      {-5, false, 0, 0},  // before the group's start
      {std::numeric_limits<std::int64_t>::min(), false, 0, 0},
  };
  for (const Case& c : cases) {
    // No row expects 99 or -5, so an output that was not written shows up. After a false result
    // the outputs are not looked at.
    std::uint32_t sequence = 99;
    std::int64_t inFile = -5;
    EXPECT_EQ(CalculateSsiFileSequenceNumberFromOffset("C:\\v\\00000012.S", c.offset, sequence, inFile), c.found)
        << c.offset;
    if (c.found) {
      EXPECT_EQ(sequence, c.sequence) << c.offset;
      EXPECT_EQ(inFile, c.inFile) << c.offset;
    }
  }
  std::uint32_t sequence = 0;
  std::int64_t inFile = 0;
  EXPECT_FALSE(CalculateSsiFileSequenceNumberFromOffset("C:\\v\\00000013.S", 5, sequence, inFile));

  // The function object over the same group.
  const std::vector<std::string> group = {"C:\\v\\00000012.SSI", "C:\\v\\00000012.S02"};
  // The third value is the data before the file found. For 117233 no file is found, so it is the
  // data of the whole group: 100000 + 17232.
  for (const auto& [offset, found, before] : {std::tuple<std::int64_t, int, std::int64_t>{100000, 1, 0},
                                              {100001, 2, 100000},
                                              {117232, 2, 100000},
                                              {117233, -1, 117232}}) {
    // Starts at 0 and not at -1, so the -1 of the last row must have been set by the function
    // object.
    int number = 0;
    std::int64_t total = 0;
    // for_each works on a copy of the object; the results come out only through the two variables
    // it points to.
    std::for_each(group.begin(), group.end(), SsiFileNumberFromOffset(number, offset, total));
    EXPECT_EQ(number, found) << offset;
    EXPECT_EQ(total, before) << offset;
  }
}

TEST_F(SsiFilesTest, SizesAndEmptyFiles) {
  // The continuations lie around the 32768 limit: exactly at it (no data), one byte above (one
  // data byte) and one below (too short even for the leading bytes).
  makeFile("00000012.SSI", 40000);
  makeFile("00000012.S02", 32768);
  makeFile("00000012.S03", 32769);
  makeFile("00000012.S04", 32767);
  const std::vector<std::string> group = {"C:\\v\\00000012.SSI", "C:\\v\\00000012.S02", "C:\\v\\00000012.S03",
                                          "C:\\v\\00000012.S04"};
  // The raw size, with the leading 32768 bytes of the continuation still in it.
  EXPECT_EQ(getFileSize(group[2]), 32769);
  EXPECT_EQ(RemoveEmptySsiFiles(group), (std::vector<std::string>{group[0], group[2]}));

  // Both start at -1 to show that the calculator resets them; otherwise the total would come to
  // 40000 and not 40001.
  std::int64_t total = -1;
  std::int64_t last = -1;
  // The log lines go to standard output. The capture has to end before the checks so that their
  // messages are printed normally.
  testing::internal::CaptureStdout();
  std::for_each(group.begin(), group.end(), SsiFileSizeCalculator(total, last));
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(total, 40000 + 0 + 1);
  EXPECT_EQ(last, 1);  // the 32767-byte file is skipped
  // The log shows data bytes and not file sizes: .S02 has 32768 bytes on disk and is logged with
  // 0.
  EXPECT_NE(logged.find("C:\\v\\00000012.SSI   :   40000 Bytes"), std::string::npos) << logged;
  EXPECT_NE(logged.find("C:\\v\\00000012.S02   :   0 Bytes"), std::string::npos) << logged;

  EXPECT_EQ(raisedText([] { getFileSize("C:\\v\\missing.SSI"); }),
            "could not get file status information for: C:\\v\\missing.SSI");
  // A missing file is not taken for an empty one and dropped; the error of the size query comes
  // through.
  EXPECT_EQ(raisedText([&] { RemoveEmptySsiFiles({"C:\\v\\missing.S02"}); }),
            "could not get file status information for: C:\\v\\missing.S02");
}

TEST_F(SsiFilesTest, TruncateCutsOnlyLongerFiles) {
  vault_test::write_file(posix("t.SSI"), "0123456789");
  // A length above the size must not grow the file.
  TruncateFile("C:\\v\\t.SSI", 20);
  EXPECT_EQ(sizeOf("t.SSI"), 10u);
  TruncateFile("C:\\v\\t.SSI", 5);
  EXPECT_EQ(sizeOf("t.SSI"), 5u);
  TruncateFile("C:\\v\\t.SSI", 5);  // closed each time: it opens again without sharing
  EXPECT_EQ(sizeOf("t.SSI"), 5u);

  // 2 is the Windows code for a file that was not found. The text also tells which step failed,
  // here the open.
  const std::string missing = raisedText([] { TruncateFile("C:\\v\\none.SSI", 1); });
  EXPECT_EQ(missing, "failed to truncate file (open) : C:\\v\\none.SSI (error: 2)");
}

TEST_F(SsiFilesTest, GroupListing) {
  EXPECT_TRUE(getSsiFileGroup("C:\\v", 12).empty());
  for (const char* name : {"00000012.ssi", "00000012.S03", "00000012.s02", "00000012.SX1", "00000013.SSI"})
    makeFile(name, 10);
  // Lower-case names are found and come back in the standard upper-case spelling, in ascending
  // order whatever order they were made in. .SX1 is passed over, and safeset 13 is not part of
  // this group.
  EXPECT_EQ(getSsiFileGroup("C:\\v", 12),
            (std::vector<std::string>{"C:\\v\\00000012.SSI", "C:\\v\\00000012.S02", "C:\\v\\00000012.S03"}));
  EXPECT_EQ(getSsiFileGroup("C:\\v\\", 13), (std::vector<std::string>{"C:\\v\\00000013.SSI"}));
  // Digits below 2 are no continuation: the listing raises.
  makeFile("00000013.S01", 10);
  // The text has the bare name without the directory, unlike the errors for paths that a caller
  // passes in.
  EXPECT_EQ(raisedText([] { getSsiFileGroup("C:\\v", 13); }),
            "could not determine ssi sequence for file: 00000013.S01");
}

TEST_F(SsiFilesTest, DeletingMembers) {
  vault_test::SkippedSleeps noWaits;  // the refused delete is retried first
  makeFile("00000012.SSI", 10);
  makeFile("00000012.S02", 10);
  makeFile("00000012.S03", 10);
  ASSERT_TRUE(SetFileAttributesA("C:\\v\\00000012.S03", FILE_ATTRIBUTE_READONLY));
  const SsiFileDeleter deleter("C:\\v\\", 12);
  // 2 is left out on purpose: its file must survive while its neighbours go.
  for (std::uint32_t sequence : {1u, 3u}) deleter(sequence);
  EXPECT_FALSE(std::filesystem::exists(posix("00000012.SSI")));
  EXPECT_TRUE(std::filesystem::exists(posix("00000012.S02")));
  EXPECT_FALSE(std::filesystem::exists(posix("00000012.S03")));  // read-only: made writable first
  EXPECT_TRUE(deleteFile("C:\\v\\00000012.S02"));
  EXPECT_FALSE(std::filesystem::exists(posix("00000012.S02")));
}

TEST_F(SsiFilesTest, ExportedToken) {
  std::string directory = "C:\\v";
  EXPECT_FALSE(SsiExportedTokenExists(directory, 12));
  // The caller's string is changed even when the token is not there.
  EXPECT_EQ(directory, "C:\\v\\");
  // An empty file is enough: the token counts by its existence, not by its content.
  vault_test::write_file(posix("00000012.EOS"), "");
  EXPECT_TRUE(SsiExportedTokenExists(directory, 12));
  // The second call finds the backslash in place and must not add another.
  EXPECT_EQ(directory, "C:\\v\\");
}

}  // namespace
