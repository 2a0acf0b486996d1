/*
 * Checks how results of the Linux st tape driver become Windows tape error codes. The first test
 * hands made-up errno values and mtget statuses straight to st_tape_error and needs no drive; the
 * second asks for a drive that is not there. The last goes through the Windows-style handle calls
 * on a real drive, is skipped unless the environment names one, and depends on its order: load,
 * rewind, write, mark, rewind, read.
 */
#include "platform/st_tape.h"

#include <gtest/gtest.h>
#include <sys/mtio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_api.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"

namespace {

using platform::StRequest;

struct Case {
  StRequest request;
  int error_number;  // 0: a read of nothing
  long status_bits;
  // With the drive online and a read failing with EIO, this alone separates two rows: -1 gives
  // ERROR_MEDIA_CHANGED, 5 gives ERROR_IO_DEVICE.
  int file_number;
  DWORD expected;
};

TEST(StTape, DriverAnswersBecomeTheWindowsTapeErrors) {
  // The GMT_ macros mask a status word, so applying one to ~0L leaves just that flag's bit, ready
  // to be joined with others.
  const Case cases[] = {
      // Reads of nothing: a file mark, or the end of the data.
      {StRequest::kRead, 0, GMT_EOF(~0L) | GMT_ONLINE(~0L), 1, ERROR_FILEMARK_DETECTED},
      {StRequest::kRead, 0, GMT_ONLINE(~0L), 1, ERROR_FILEMARK_DETECTED},
      {StRequest::kRead, 0, GMT_EOD(~0L) | GMT_ONLINE(~0L), 2, ERROR_NO_DATA_DETECTED},
      {StRequest::kRead, EIO, GMT_EOD(~0L) | GMT_ONLINE(~0L), 2, ERROR_NO_DATA_DETECTED},
      {StRequest::kRead, ENOMEM, GMT_ONLINE(~0L), 0, ERROR_MORE_DATA},
      // Writing at the end of the medium, or on a protected one.
      {StRequest::kWrite, ENOSPC, GMT_EOT(~0L) | GMT_ONLINE(~0L), 3, ERROR_END_OF_MEDIA},
      {StRequest::kWrite, EIO, GMT_EOT(~0L) | GMT_ONLINE(~0L), 3, ERROR_END_OF_MEDIA},
      {StRequest::kWrite, EROFS, GMT_ONLINE(~0L), 0, ERROR_WRITE_PROTECT},
      {StRequest::kMarks, EIO, GMT_WR_PROT(~0L) | GMT_ONLINE(~0L), 0, ERROR_WRITE_PROTECT},
      // Spacing past the data or back to the beginning.
      {StRequest::kSpace, EIO, GMT_EOD(~0L) | GMT_ONLINE(~0L), 4, ERROR_NO_DATA_DETECTED},
      {StRequest::kSpace, ENOSPC, GMT_ONLINE(~0L), 4, ERROR_NO_DATA_DETECTED},
      {StRequest::kSpace, EIO, GMT_BOT(~0L) | GMT_ONLINE(~0L), 0, ERROR_BEGINNING_OF_MEDIA},
      // No medium, an open door, a medium changed under the driver.
      {StRequest::kLoad, ENOMEDIUM, 0, -1, ERROR_NO_MEDIA_IN_DRIVE},
      {StRequest::kPosition, EIO, GMT_DR_OPEN(~0L), -1, ERROR_NO_MEDIA_IN_DRIVE},
      {StRequest::kPosition, EIO, 0, 0, ERROR_NO_MEDIA_IN_DRIVE},
      {StRequest::kRead, EIO, GMT_ONLINE(~0L), -1, ERROR_MEDIA_CHANGED},
      // What the driver does not take.
      {StRequest::kParameters, EINVAL, GMT_ONLINE(~0L), 0, ERROR_INVALID_PARAMETER},
      {StRequest::kParameters, ENOTTY, GMT_ONLINE(~0L), 0, ERROR_INVALID_FUNCTION},
      {StRequest::kRead, EIO, GMT_ONLINE(~0L), 5, ERROR_IO_DEVICE},
  };
  // Printed on failure because the rows have no names. It counts from 0, so row 3 is the EIO read
  // at the end of the data.
  int row = 0;
  for (const Case& c : cases) {
    mtget status{};
    status.mt_gstat = c.status_bits;
    status.mt_fileno = c.file_number;
    EXPECT_EQ(c.expected, platform::st_tape_error(c.request, c.error_number, status)) << "row " << row;
    ++row;
  }
}

TEST(StTape, AnAbsentDriveIsNotFound) {
  // Starts at 0 so that the check below proves open_st_tape wrote the code.
  DWORD error = 0;
  EXPECT_EQ(nullptr, platform::open_st_tape(999, error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
  EXPECT_EQ("/dev/nst3", platform::st_tape_device(3));
}

// On a real drive only: the cartridge in it is overwritten.
TEST(StTape, ARealDriveTakesBlocksAndMarks) {
  const char* real = std::getenv("VAULT_TEST_TAPE");
  if (!real || std::strncmp(real, "/dev/nst", 8) != 0) GTEST_SKIP() << "VAULT_TEST_TAPE names no st drive";
  // Skips the 8 characters of "/dev/nst" and keeps the number: "/dev/nst0" opens as "\\.\Tape0".
  const std::string name = std::string("\\\\.\\Tape") + (real + 8);
  HANDLE tape = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, tape);
  ASSERT_EQ(0u, PrepareTape(tape, TAPE_LOAD, FALSE));
  ASSERT_EQ(0u, SetTapePosition(tape, TAPE_REWIND, 0, 0, 0, FALSE));
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(tape, "block", 5, &done, nullptr));
  // The refused call must also leave nothing on the tape: a mark written here would make the last
  // read meet a second file mark instead of the end of the data.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), WriteTapemark(tape, TAPE_LONG_FILEMARKS, 1, FALSE));
  ASSERT_EQ(0u, WriteTapemark(tape, TAPE_FILEMARKS, 1, FALSE));
  ASSERT_EQ(0u, SetTapePosition(tape, TAPE_REWIND, 0, 0, 0, FALSE));
  char block[64];
  // The buffer is larger than the block, so `done` must come back as the 5 bytes written, not 64.
  ASSERT_TRUE(ReadFile(tape, block, sizeof block, &done, nullptr));
  EXPECT_EQ("block", std::string(block, done));
  EXPECT_FALSE(ReadFile(tape, block, sizeof block, &done, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILEMARK_DETECTED), GetLastError());
  // The failed read before this one moved past the mark, so this one finds the end of the data.
  EXPECT_FALSE(ReadFile(tape, block, sizeof block, &done, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA_DETECTED), GetLastError());
  CloseHandle(tape);
}

}  // namespace
