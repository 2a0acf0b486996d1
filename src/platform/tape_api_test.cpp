/*
 * Drives the tape calls end to end against emulated drives, from CreateFileA through block
 * transfer and positioning to CloseHandle. The fixture configures drive 0 and opens it, and its
 * small helpers turn each transfer into an error code plus the bytes moved. Most tests write a
 * short tape, move the head and check what the next read meets, so each expectation depends on
 * where the previous call left the head. Switches and small capacities bring on the error cases.
 */
#include "platform/tape_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/emulated_tape.h"
#include "platform/file_api.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "tests/support/stand_in_folder.h"

namespace {

using platform::configure_emulated_tape;
using platform::set_emulated_tape_switch;

// Each test starts with drive 0 configured at 1 MiB and one open handle in tape_. Tests may close
// and replace that handle, and TearDown closes whichever is current.
class TapeApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_emulated_tape(0, 1 << 20);
    tape_ = open("\\\\.\\Tape0");
    ASSERT_NE(tape_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp fails, and then there is no handle to close.
    if (tape_ != INVALID_HANDLE_VALUE) CloseHandle(tape_);
  }

  static HANDLE open(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  // The byte count is kept on failure too, since a write at the end of the medium can fail and
  // still move data.
  DWORD write(const std::string& block) {
    DWORD done = 0;
    SetLastError(0);
    const BOOL ok = WriteFile(tape_, block.data(), static_cast<DWORD>(block.size()), &done, nullptr);
    written_ = done;
    return ok ? 0 : GetLastError();
  }

  // The error of one read, the block in `block_`.
  DWORD read(DWORD length = 64) {
    std::vector<char> buffer(length);
    // The nonzero start means a later check for an empty block_ passes only if ReadFile stored 0.
    DWORD done = 99;
    SetLastError(0);
    const BOOL ok = ReadFile(tape_, buffer.data(), length, &done, nullptr);
    block_.assign(buffer.data(), done);
    return ok ? 0 : GetLastError();
  }

  DWORD space(std::int32_t count) {
    // The count is sign-extended over both offset words: -1 is passed as 0xFFFFFFFF low and all
    // ones high.
    return SetTapePosition(tape_, TAPE_SPACE_FILEMARKS, 0, static_cast<DWORD>(count), count < 0 ? ~0u : 0, FALSE);
  }

  HANDLE tape_ = INVALID_HANDLE_VALUE;
  std::string block_;
  DWORD written_ = 0;
};

TEST_F(TapeApiTest, OpensOnlyConfiguredDrivesByTheirDeviceName) {
  // Drive 7 is not configured here, so this also counts on the machine having no st drive of that
  // number.
  EXPECT_EQ(open("\\\\.\\Tape7"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The upper-case name is recognised, so the refusal comes from the CREATE_ALWAYS disposition and
  // not from the name.
  EXPECT_EQ(CreateFileA("\\\\.\\TAPE0", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE upper = open("\\\\.\\TAPE0");
  ASSERT_NE(upper, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(upper));
  // Not a tape handle: the tape calls refuse it.
  EXPECT_EQ(PrepareTape(upper, TAPE_LOAD, FALSE), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A drive root uses writes through no link a member put in its folder or
// in its folder's place: the write fails, the stand-in stays as it was,
// and a drive whose folder is such a link is made nowhere and not there.
TEST_F(TapeApiTest, TheDriveWritesThroughNoMembersLink) {
  vault_test::StandIn standIn;
  // The links must belong to another account than the one running the test, which takes root to
  // arrange.
  if (!standIn.make("system-tape")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  const std::string& system = standIn.system;
  const passwd& member = standIn.member;
  const std::string cartridge = platform::emulated_tape_directory(0) + "/cartridge";
  ASSERT_EQ(0, ::unlink(cartridge.c_str()));
  ASSERT_TRUE(vault_test::link_as(system + "/passwd", cartridge, member.pw_uid));
  const std::string other = platform::emulated_tape_directory(1);
  ASSERT_TRUE(vault_test::link_as(system, other, member.pw_uid));
  // Both snapshots are taken after the links are made and before the first write, so any
  // difference at the end comes from the drive.
  const vault_test::Seen before = vault_test::seen(system);
  const vault_test::Seen passwd = vault_test::seen(system + "/passwd");
  EXPECT_EQ(write("block"), static_cast<DWORD>(ERROR_WRITE_FAULT));
  EXPECT_EQ(WriteTapemark(tape_, TAPE_FILEMARKS, 1, FALSE), static_cast<DWORD>(ERROR_WRITE_FAULT));
  configure_emulated_tape(1, 100);
  EXPECT_EQ(open("\\\\.\\Tape1"), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(before == vault_test::seen(system));
  EXPECT_TRUE(passwd == vault_test::seen(system + "/passwd"));
  // Takes the link away so that it does not stay in the place of drive 1's folder.
  ASSERT_EQ(0, ::unlink(other.c_str()));
}

TEST_F(TapeApiTest, BlocksAndFileMarksReadBackInTapeOrder) {
  // The tape becomes: label, mark, one, mark after two, three. The long mark reads back just like
  // the plain one.
  ASSERT_EQ(write("label"), 0u);
  ASSERT_EQ(WriteTapemark(tape_, TAPE_LONG_FILEMARKS, 1, FALSE), 0u);
  ASSERT_EQ(write("one"), 0u);
  ASSERT_EQ(write("two"), 0u);
  ASSERT_EQ(WriteTapemark(tape_, TAPE_FILEMARKS, 1, FALSE), 0u);
  ASSERT_EQ(write("three"), 0u);
  // The drive keeps the cartridge and its head across handles.
  ASSERT_TRUE(CloseHandle(tape_));
  tape_ = open("\\\\.\\Tape0");
  ASSERT_EQ(SetTapePosition(tape_, TAPE_REWIND, 0, 0, 0, FALSE), 0u);

  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "label");
  EXPECT_EQ(read(), static_cast<DWORD>(ERROR_FILEMARK_DETECTED));
  EXPECT_EQ(block_, "");
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "one");
  // A short read gives the first 2 bytes and drops the rest of the block: the next read meets the
  // mark, not the "o".
  EXPECT_EQ(read(2), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(block_, "tw");
  EXPECT_EQ(read(), static_cast<DWORD>(ERROR_FILEMARK_DETECTED));
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "three");
  EXPECT_EQ(read(), static_cast<DWORD>(ERROR_NO_DATA_DETECTED));
  EXPECT_EQ(block_, "");
}

TEST_F(TapeApiTest, SpacingOverFileMarksStopsAtTheEndsOfTheData) {
  // The tape is a, mark 1, b, mark 2, c, mark 3.
  for (const char* file : {"a", "b", "c"}) {
    ASSERT_EQ(write(file), 0u);
    ASSERT_EQ(WriteTapemark(tape_, TAPE_FILEMARKS, 1, FALSE), 0u);
  }
  ASSERT_EQ(SetTapePosition(tape_, TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  // Two marks forward from the start leave the head just after mark 2, in front of c.
  EXPECT_EQ(space(2), 0u);
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "c");
  // Backwards the head stops before the mark it passes.
  EXPECT_EQ(space(-1), 0u);
  // Having read c, the head went back over mark 2 and stands before it, so the mark is read again
  // ahead of c.
  EXPECT_EQ(read(), static_cast<DWORD>(ERROR_FILEMARK_DETECTED));
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "c");
  // From behind c this passes marks 2 and 1 and stops before mark 1, so b follows the mark.
  EXPECT_EQ(space(-2), 0u);
  EXPECT_EQ(read(), static_cast<DWORD>(ERROR_FILEMARK_DETECTED));
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "b");
  // Only mark 1 lies behind the head, so the drive runs to the start of the tape, reports it and
  // stays there.
  EXPECT_EQ(space(-5), static_cast<DWORD>(ERROR_BEGINNING_OF_MEDIA));
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "a");
  // Three marks lie ahead, fewer than five; the head ends behind the last of them, with nothing
  // left to read.
  EXPECT_EQ(space(5), static_cast<DWORD>(ERROR_NO_DATA_DETECTED));
  EXPECT_EQ(read(), static_cast<DWORD>(ERROR_NO_DATA_DETECTED));
  ASSERT_EQ(SetTapePosition(tape_, TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  ASSERT_EQ(SetTapePosition(tape_, TAPE_SPACE_END_OF_DATA, 0, 0, 0, FALSE), 0u);
  // Written after mark 3, so one mark back and a read over that mark lead to d.
  ASSERT_EQ(write("d"), 0u);
  ASSERT_EQ(space(-1), 0u);
  EXPECT_EQ(read(), static_cast<DWORD>(ERROR_FILEMARK_DETECTED));
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "d");
}

TEST_F(TapeApiTest, WritingEndsTheTapeAtTheHead) {
  ASSERT_EQ(write("old1"), 0u);
  ASSERT_EQ(write("old2"), 0u);
  ASSERT_EQ(SetTapePosition(tape_, TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  // A write at the start discards everything behind it: old2 is gone as well, not only the block
  // overwritten.
  ASSERT_EQ(write("new"), 0u);
  ASSERT_EQ(SetTapePosition(tape_, TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "new");
  EXPECT_EQ(read(), static_cast<DWORD>(ERROR_NO_DATA_DETECTED));
}

TEST_F(TapeApiTest, EndOfMediumTakesWhatFitsAndRefusesTheRest) {
  configure_emulated_tape(0, 10);
  ASSERT_EQ(write("123456"), 0u);
  // 6 + 4 bytes fill the 10 exactly. The block is taken whole, yet the call already reports the
  // end of the medium.
  EXPECT_EQ(write("abcd"), static_cast<DWORD>(ERROR_END_OF_MEDIA));
  EXPECT_EQ(written_, 4u);
  EXPECT_EQ(write("x"), static_cast<DWORD>(ERROR_END_OF_MEDIA));
  EXPECT_EQ(written_, 0u);
  // Configuring again gives an empty cartridge, and the handle opened earlier works on it: all 8
  // bytes are free.
  configure_emulated_tape(0, 8);
  EXPECT_EQ(write("123456789"), static_cast<DWORD>(ERROR_END_OF_MEDIA));
  EXPECT_EQ(written_, 8u);
  // The cut block stays on the tape as a block of 8 bytes and reads back without an error.
  ASSERT_EQ(SetTapePosition(tape_, TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(block_, "12345678");
}

TEST_F(TapeApiTest, SwitchesOfTheEmulatedDrive) {
  set_emulated_tape_switch(0, "write_protected", true);
  EXPECT_EQ(write("x"), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  EXPECT_EQ(WriteTapemark(tape_, TAPE_FILEMARKS, 1, FALSE), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  EXPECT_EQ(WriteTapemark(tape_, TAPE_FILEMARKS, 0, FALSE), 0u);  // only a flush
  set_emulated_tape_switch(0, "write_protected", false);

  set_emulated_tape_switch(0, "no_long_filemarks", true);
  EXPECT_EQ(WriteTapemark(tape_, TAPE_LONG_FILEMARKS, 1, FALSE), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(WriteTapemark(tape_, TAPE_FILEMARKS, 1, FALSE), 0u);
  TAPE_GET_DRIVE_PARAMETERS drive{};
  DWORD size = sizeof drive;
  ASSERT_EQ(GetTapeParameters(tape_, GET_TAPE_DRIVE_INFORMATION, &size, &drive), 0u);
  EXPECT_NE(drive.FeaturesHigh & TAPE_DRIVE_WRITE_FILEMARKS, 0u);
  // The feature constant carries the high-word marker bit besides its own, and plain file marks
  // set that marker too. The whole mask must therefore be compared, not just tested for nonzero.
  EXPECT_NE(drive.FeaturesHigh & TAPE_DRIVE_WRITE_LONG_FMKS, TAPE_DRIVE_WRITE_LONG_FMKS);
  set_emulated_tape_switch(0, "no_long_filemarks", false);

  set_emulated_tape_switch(0, "no_medium", true);
  EXPECT_EQ(PrepareTape(tape_, TAPE_LOAD, FALSE), static_cast<DWORD>(ERROR_NO_MEDIA_IN_DRIVE));
  EXPECT_EQ(read(), static_cast<DWORD>(ERROR_NO_MEDIA_IN_DRIVE));
  set_emulated_tape_switch(0, "no_medium", false);

  // A changed medium is reported once.
  set_emulated_tape_switch(0, "media_changed", true);
  EXPECT_EQ(PrepareTape(tape_, TAPE_LOAD, FALSE), static_cast<DWORD>(ERROR_MEDIA_CHANGED));
  EXPECT_EQ(PrepareTape(tape_, TAPE_LOAD, FALSE), 0u);

  // The same size is accepted first and refused once the drive has a fixed block size, so the
  // switch alone makes the difference.
  TAPE_SET_MEDIA_PARAMETERS media{32768};
  EXPECT_EQ(SetTapeParameters(tape_, SET_TAPE_MEDIA_INFORMATION, &media), 0u);
  set_emulated_tape_switch(0, "fixed_block_size", true);
  EXPECT_EQ(SetTapeParameters(tape_, SET_TAPE_MEDIA_INFORMATION, &media), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(TapeApiTest, DriveParametersNeedTheirWholeRecord) {
  // Four BYTE fields and seven DWORD fields give 4 + 28 = 32, with no padding between them.
  static_assert(sizeof(TAPE_GET_DRIVE_PARAMETERS) == 32, "callers pass 32 bytes");
  TAPE_GET_DRIVE_PARAMETERS drive{};
  DWORD size = 8;
  EXPECT_EQ(GetTapeParameters(tape_, GET_TAPE_DRIVE_INFORMATION, &size, &drive), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 32u);
  // size now holds the 32 stored by the refused call, so the second call passes without setting it
  // again.
  ASSERT_EQ(GetTapeParameters(tape_, GET_TAPE_DRIVE_INFORMATION, &size, &drive), 0u);
  EXPECT_EQ(drive.MaximumBlockSize, 65536u);
  EXPECT_NE(drive.FeaturesLow & TAPE_DRIVE_GET_LOGICAL_BLK, 0u);
  EXPECT_EQ(drive.FeaturesHigh & TAPE_DRIVE_END_OF_DATA, TAPE_DRIVE_END_OF_DATA);
  EXPECT_EQ(drive.FeaturesHigh & TAPE_DRIVE_WRITE_LONG_FMKS, TAPE_DRIVE_WRITE_LONG_FMKS);
}

}  // namespace
