/*
 * Drives the tape device through the media layer and compares the blocks and marks left on the
 * medium with an expected layout. The parameterized cases run on an emulated drive and, where one
 * is named, on an st drive; their fixture assigns the device before a case and releases it after.
 * Helpers build the starting state: labelled() writes and mounts a label, appendFile() adds one
 * file, and remountAndAccessFirstFile() goes back to read it. The remaining cases do without the
 * fixture and count slots, map users and device map entries.
 */
#include "media/tape_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "media/media_device.h"
#include "platform/emulated_tape.h"
#include "platform/file_api.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/tape_api.h"

namespace {

using platform::configure_emulated_tape;
using platform::set_emulated_tape_switch;

// The tape as the drive holds it, read through the tape API: blocks as
// their text, file marks as "|".
std::string tapeLayout(int number) {
  // Rewinds and reads the whole tape, so the head does not stay where the case left it; the
  // callers ask for the layout as their last step. A label, a mark, one block and a mark come back
  // as "[LABEL]|[a1]|".
  HANDLE tape = CreateFileA(("\\\\.\\Tape" + std::to_string(number)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (tape == INVALID_HANDLE_VALUE) return "unopened";
  std::string layout;
  if (SetTapePosition(tape, TAPE_REWIND, 0, 0, 0, FALSE) == 0) {
    for (;;) {
      char block[256];
      DWORD done = 0;
      if (ReadFile(tape, block, sizeof block, &done, nullptr)) {
        layout += "[" + std::string(block, done) + "]";
      } else if (GetLastError() == ERROR_FILEMARK_DETECTED) {
        // The read fails at a mark but passes it, so the next read goes on behind it.
        layout += "|";
      } else {
        // Any other error ends the loop, the end of the recorded data among them.
        break;
      }
    }
  }
  CloseHandle(tape);
  return layout;
}

// Runs on emulated drive 0, or on the st drive VAULT_TEST_TAPE names
// ("/dev/nstN"): that cartridge is overwritten.
class TapeDevice : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      const char* real = std::getenv("VAULT_TEST_TAPE");
      if (!real || std::strncmp(real, "/dev/nst", 8) != 0) GTEST_SKIP() << "VAULT_TEST_TAPE names no st drive";
      // "/dev/nst" has 8 characters, so "/dev/nst1" gives drive 1, which is then assigned as
      // "Tape1:".
      number_ = std::atoi(real + 8);
    } else {
      configure_emulated_tape(0, 1 << 20);
    }
    name_ = "Tape" + std::to_string(number_) + ":";
    device_ = dev_assign(name_.c_str(), 0);
    ASSERT_NE(nullptr, device_);
  }
  // Also runs when SetUp skipped or failed; device_ is still null then and there is nothing to
  // release.
  void TearDown() override {
    if (device_) dev_dassgn(device_);
  }

  // Cases that need the emulated drive's switches or its size.
  bool emulatedOnly() { return GetParam(); }

  // Gives 2 for a tape without a label, 1 for a labelled or already loaded one and 0 for a
  // failure. The buffer must have room for `length` bytes, as a blank tape clears all of them.
  int mount(char* label, int length = 16) { return device_->mount(device_->context, 0, label, length); }

  // A labelled, mounted tape.
  void labelled() {
    // The dismount makes the mount read the tape: a slot that is still loaded answers 1 at once
    // and leaves the buffer untouched. A failed ASSERT here returns from this helper only, not
    // from the case that called it.
    ASSERT_EQ(1, dev_init(device_, "LABEL", 5));
    ASSERT_EQ(1, device_->dismount(device_->context, 0, 0));
    char label[16];
    ASSERT_EQ(1, mount(label));
    ASSERT_EQ(std::string("LABEL"), std::string(label, 5));
  }

  // One tape file holding `blocks`, appended and finished with one mark.
  void appendFile(const std::vector<std::string>& blocks) {
    // Create writes the mark before the file and finish the one after it. On a fresh label {"a1"}
    // gives "[LABEL]|[a1]|", and a second file then starts behind two marks in a row.
    void* file = dev_create(device_, "C:\\f", 0, nullptr, nullptr);
    ASSERT_NE(nullptr, file);
    for (const std::string& block : blocks) {
      int count = 0;
      ASSERT_EQ(1, dev_write(device_, file, block.data(), static_cast<int>(block.size()), &count));
      ASSERT_EQ(static_cast<int>(block.size()), count);
    }
    ASSERT_EQ(1, dev_close(device_, file, nullptr));
    ASSERT_EQ(1, dev_finish(device_, nullptr, 1));
  }

  // Rewound and mounted, the first file after the label opened for reading:
  // the search spaces over the mark after the label. Null on failure.
  void* remountAndAccessFirstFile() {
    char label[16];
    // Dismounting first makes the mount start over at the beginning, and it also ends a sticky
    // end-of-medium state.
    if (device_->dismount(device_->context, 0, 0) != 1 || mount(label) != 1) return nullptr;
    char out[513];
    void* search = dev_fsearch(device_, nullptr, "Tape0:\\set\\*.*", out);
    if (!search || std::string(out) != "Tape0:\\set\\*.*") return nullptr;
    void* file = dev_access(device_, search, 0, nullptr, nullptr, nullptr);
    // Going on with the same search finds no second file. The file opened before stays usable,
    // since the callers read from it afterwards.
    EXPECT_EQ(nullptr, dev_fsearch(device_, search, nullptr, nullptr));
    return file;
  }

  // `*result` becomes 1 with a block and 2 at a file mark. The count starts at -1 so that a read
  // which sets none yields an empty text.
  std::string read(void* file, int* result) {
    char block[64];
    int count = -1;
    *result = dev_read(device_, file, block, sizeof block, &count);
    return std::string(block, count > 0 ? count : 0);
  }

  int number_ = 0;
  std::string name_;
  MediaDevice* device_ = nullptr;
};

TEST_P(TapeDevice, ABlankTapeMountsWithTwoAndALoadedSlotAnswersAtOnce) {
  char label[16];
  std::memset(label, 'x', sizeof label);
  ASSERT_EQ(1, device_->dismount(device_->context, 0, 0));
  // The emulated tape is new, so the result is exactly 2 and all 16 bytes are cleared. An st
  // cartridge may carry a label from an earlier run, so only a failure is ruled out there.
  if (!GetParam()) {
    EXPECT_EQ(2, mount(label));
    EXPECT_EQ(std::string(16, '\0'), std::string(label, 16));
  } else {
    EXPECT_NE(0, mount(label));
  }
  std::uint32_t loaded = 0;
  EXPECT_EQ(1, dev_getinfo(device_, 1, &loaded));
  EXPECT_EQ(1u, loaded);
  // Loaded: the buffer stays as it is.
  std::memset(label, 'y', sizeof label);
  EXPECT_EQ(1, mount(label));
  EXPECT_EQ(std::string(16, 'y'), std::string(label, 16));
  ASSERT_EQ(1, device_->dismount(device_->context, 0, 0));
  EXPECT_EQ(1, dev_getinfo(device_, 1, &loaded));
  EXPECT_EQ(0u, loaded);
}

TEST_P(TapeDevice, MountingMeetsTheDrivesStates) {
  if (emulatedOnly()) GTEST_SKIP() << "needs the emulated drive's switches";
  char label[16];
  set_emulated_tape_switch(0, "no_medium", true);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, mount(label));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());  // no medium is not an error
  set_emulated_tape_switch(0, "no_medium", false);
  // A changed medium is loaded again; a drive with a fixed block size keeps it.
  set_emulated_tape_switch(0, "media_changed", true);
  set_emulated_tape_switch(0, "fixed_block_size", true);
  EXPECT_EQ(2, mount(label));
  std::uint32_t value = 0;
  EXPECT_EQ(1, dev_getinfo(device_, 11, &value));
  EXPECT_EQ(1u, value);
  // Pairs of a code and its fixed answer. Code 7, asked after them, has no answer and gives 0.
  for (const auto& code : {std::make_pair(5, 2u), std::make_pair(8, 0u), std::make_pair(10, 5u)}) {
    EXPECT_EQ(1, dev_getinfo(device_, code.first, &value));
    EXPECT_EQ(code.second, value);
  }
  EXPECT_EQ(0, dev_getinfo(device_, 7, &value));
}

TEST_P(TapeDevice, AWriteProtectedMediumInitsWithTwo) {
  if (emulatedOnly()) GTEST_SKIP() << "needs the emulated drive's switches";
  set_emulated_tape_switch(0, "write_protected", true);
  testing::internal::CaptureStdout();
  // Write protection has a result of its own, 2, and the same call succeeds once the switch is
  // off.
  EXPECT_EQ(2, dev_init(device_, "LABEL", 5));
  testing::internal::GetCapturedStdout();
  set_emulated_tape_switch(0, "write_protected", false);
  EXPECT_EQ(1, dev_init(device_, "LABEL", 5));
  // Init writes the label alone; the mark behind it comes with the first create.
  EXPECT_EQ("[LABEL]", tapeLayout(number_));
}

TEST_P(TapeDevice, CreateAppendsAfterTheLastFileAndFinishWritesTrailersOrMarks) {
  labelled();
  appendFile({"a1", "a2"});
  // The head is anywhere: create spaces to the end of the data first.
  ASSERT_EQ(1, device_->dismount(device_->context, 0, 0));
  char label[16];
  ASSERT_EQ(1, mount(label));
  void* file = dev_create(device_, "C:\\b", 0, nullptr, nullptr);
  ASSERT_NE(nullptr, file);
  int count = 0;
  ASSERT_EQ(1, dev_write(device_, file, "b1", 2, &count));
  ASSERT_EQ(1, dev_close(device_, file, nullptr));
  ASSERT_EQ(1, dev_finish(device_, "TRAILER", 7));
  // From left to right: the label, create's mark, the first file, its closing mark, create's mark
  // again, b1, and the mark that finish puts before the trailer. No mark follows the trailer.
  EXPECT_EQ("[LABEL]|[a1][a2]||[b1]|[TRAILER]", tapeLayout(number_));
}

TEST_P(TapeDevice, CreateAtTheCurrentFileWritesOverTheLastMark) {
  labelled();
  appendFile({"a1"});
  // Back over the closing mark of a1, a new mark, then the new file.
  char out[64] = "";
  // Without the flag the tape would end up as "[LABEL]|[a1]||[b1]|". Stepping back over the
  // closing mark leaves a single mark between the two files.
  void* file = dev_create(device_, "C:\\b", kTapeWriteAtCurrentFile, nullptr, out);
  ASSERT_NE(nullptr, file);
  EXPECT_STREQ("C:\\b", out);
  int count = 0;
  ASSERT_EQ(1, dev_write(device_, file, "b1", 2, &count));
  ASSERT_EQ(1, dev_close(device_, file, nullptr));
  ASSERT_EQ(1, dev_finish(device_, nullptr, 1));
  EXPECT_EQ("[LABEL]|[a1]|[b1]|", tapeLayout(number_));
}

TEST_P(TapeDevice, CreateAtTheCurrentFileAtTheBeginningRestoresThePosition) {
  ASSERT_EQ(1, dev_init(device_, "LABEL", 5));
  // No mark behind the head: spacing back meets the beginning, so the tape
  // is rewound and the file written where the head was.
  testing::internal::CaptureStdout();
  void* file = dev_create(device_, "C:\\b", kTapeWriteAtCurrentFile, nullptr, nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, file);
  int count = 0;
  ASSERT_EQ(1, dev_write(device_, file, "b1", 2, &count));
  ASSERT_EQ(1, dev_close(device_, file, nullptr));
  // The label is gone and no mark stands before b1, because the block was written at the very
  // start of the tape.
  EXPECT_EQ("[b1]", tapeLayout(number_));
}

TEST_P(TapeDevice, ReadingStopsAtEachFileMarkAndGoesOnInTheNextFile) {
  labelled();
  appendFile({"a1", "a2"});
  appendFile({"b1"});
  // The tape now holds "[LABEL]|[a1][a2]||[b1]|", and the reads below walk it from a1 onwards.
  void* file = remountAndAccessFirstFile();
  ASSERT_NE(nullptr, file);
  int result = 0;
  EXPECT_EQ("a1", read(file, &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ("a2", read(file, &result));
  EXPECT_EQ("", read(file, &result));
  // A mark gives 2 and no bytes, which is how a reader tells the end of a file from a block.
  EXPECT_EQ(2, result);
  // Each file opens with its own mark: a second stop before b1.
  EXPECT_EQ("", read(file, &result));
  EXPECT_EQ(2, result);
  EXPECT_EQ("b1", read(file, &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ(2, read(file, &result).size() + result);
  EXPECT_EQ(0, dev_error(device_, file));
  EXPECT_EQ(1, dev_close(device_, file, nullptr));
  testing::internal::CaptureStdout();
  // Closing without a file gives 0 and logs an error instead of passing silently.
  EXPECT_EQ(0, dev_close(device_, nullptr, nullptr));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("-F-0052"));
  // A pattern without a directory level finds nothing.
  char out[513] = "x";
  EXPECT_EQ(nullptr, dev_fsearch(device_, nullptr, "Tape0:", out));
  EXPECT_STREQ("", out);
}

TEST_P(TapeDevice, TheEndOfTheMediumIsStickyUntilMounted) {
  if (emulatedOnly()) GTEST_SKIP() << "needs the emulated drive's capacity";
  // The label's 5 bytes and the block's 10 make exactly 15, so the mark between them must not
  // count against the emulated capacity.
  configure_emulated_tape(0, 15);  // the label and one block of 10
  labelled();
  void* file = dev_create(device_, "C:\\f", 0, nullptr, nullptr);
  ASSERT_NE(nullptr, file);
  int count = 0;
  // A block filling the medium to its last byte is written whole.
  EXPECT_EQ(1, dev_write(device_, file, "0123456789", 10, &count));
  EXPECT_EQ(10, count);
  EXPECT_EQ(0, dev_eom(device_, file));
  testing::internal::CaptureStdout();
  // The first byte beyond the capacity is refused with a count of 0, and only this attempt sets
  // the end-of-medium state; filling the last byte did not.
  EXPECT_EQ(0, dev_write(device_, file, "x", 1, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(1, dev_eom(device_, file));
  // While that state lasts reads are refused as well, yet dev_error stays 0: reaching the end does
  // not count as an error of the file.
  EXPECT_EQ(0, dev_read(device_, file, &count, 1, &count));
  EXPECT_EQ(0, dev_error(device_, file));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("-I-0280 reached end of media"));
  EXPECT_EQ(1, dev_close(device_, file, nullptr));
  // Mounted again, the tape reads.
  file = remountAndAccessFirstFile();
  ASSERT_NE(nullptr, file);
  int result = 0;
  EXPECT_EQ("0123456789", read(file, &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ(1, dev_close(device_, file, nullptr));
}

TEST_P(TapeDevice, ADriveWithoutLongFileMarksGetsStandardOnes) {
  if (emulatedOnly()) GTEST_SKIP() << "needs the emulated drive's switches";
  set_emulated_tape_switch(0, "no_long_filemarks", true);
  labelled();
  appendFile({"a1"});
  EXPECT_EQ(1, dev_finish(device_, nullptr, 2));
  // One mark comes from create, one from the finish in appendFile and two from the last finish, so
  // three follow a1.
  EXPECT_EQ("[LABEL]|[a1]|||", tapeLayout(number_));
}

TEST_P(TapeDevice, DismountRewindsOrUnloads) {
  if (emulatedOnly()) GTEST_SKIP() << "needs the emulated drive's switches";
  labelled();
  appendFile({"a1"});
  EXPECT_EQ(1, device_->dismount(device_->context, 1, 1));
  char label[16];
  ASSERT_EQ(1, mount(label));
  // An empty drive counts as unloaded; another failure is reported.
  set_emulated_tape_switch(0, "no_medium", true);
  // With the flag at 1 an empty drive still gives 1. With 0 the tape has to be rewound, which
  // fails without a medium and is logged.
  EXPECT_EQ(1, device_->dismount(device_->context, 1, 0));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, device_->dismount(device_->context, 0, 0));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("error rewinding tape"));
}

TEST_P(TapeDevice, Code9DescribesTheDrivesFeatures) {
  // Fifteen words are 60 bytes, which leaves exactly the 12 feature bytes after offset 48. The
  // 0xEE fill shows what was touched: byte 47 must keep it.
  std::uint32_t record[15];
  std::memset(record, 0xEE, sizeof record);
  ASSERT_EQ(1, dev_getinfo(device_, 9, record));
  const unsigned char* fields = reinterpret_cast<const unsigned char*>(record) + 48;
  EXPECT_EQ(0xEE, reinterpret_cast<const unsigned char*>(record)[47]);
  // Features differ between real drives, so the exact list is expected of the emulated one only.
  if (!GetParam()) {
    // ECC, its switch, compression, its switch, padding, its switch,
    // setmarks, 0, end of data twice, logical blocks, 0.
    const std::vector<int> expected{0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 0};
    EXPECT_EQ(expected, std::vector<int>(fields, fields + 12));
  }
}

// False runs as "Emulated" and true as "St"; this is the value GetParam() gives the fixture, so
// emulatedOnly() is true on the st drive and the cases skip on it.
INSTANTIATE_TEST_SUITE_P(Drives, TapeDevice, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "St" : "Emulated"; });

// One drive may fill all twenty slots, so a single emulated drive is enough to exhaust the table.
TEST(TapeSlots, TheTwentyFirstAssignmentFailsAndEachReleaseLowersTheMapUsersOnce) {
  configure_emulated_tape(0, 1 << 20);
  std::vector<MediaDevice*> devices;
  for (int i = 0; i < kTapeSlots; ++i) {
    devices.push_back(dev_assign("Tape0:", 0));
    ASSERT_NE(nullptr, devices.back());
    EXPECT_EQ("Tape0:", devices.back()->displayName);
  }
  EXPECT_EQ(kTapeSlots, nttape_map_users());
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, dev_assign("Tape0:", 0));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Error assigning tape device Tape0:"));
  // A map user is registered before the slot is sought, so a failed assignment has to take its
  // registration back: the count stays at 20 and does not become 21.
  EXPECT_EQ(kTapeSlots, nttape_map_users());
  EXPECT_EQ(0, dev_dassgn(devices.back()));
  devices.pop_back();
  EXPECT_EQ(kTapeSlots - 1, nttape_map_users());
  // The freed slot is taken again.
  devices.push_back(dev_assign("Tape0:", 0));
  ASSERT_NE(nullptr, devices.back());
  for (MediaDevice* device : devices) dev_dassgn(device);
  EXPECT_EQ(0, nttape_map_users());
  for (int i = 0; i < kTapeSlots; ++i) EXPECT_EQ(0, nttape_slot(i).inUse);
}

TEST(TapeSlots, ADriveThatIsNotThereIsNotAssigned) {
  testing::internal::CaptureStdout();
  // No drive 7 is set up here, so opening it fails, and the user registered for the attempt must
  // be gone again.
  EXPECT_EQ(nullptr, dev_assign("Tape7:", 0));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("error assigning handle to tape"));
  EXPECT_EQ(0, nttape_map_users());
  // The other tape forms have no family.
  EXPECT_EQ(nullptr, dev_assign("STA0:", 0));
}

// The call with a null node rebuilds the map, so drives configured since the last call are seen.
// Each further call returns the index for the next one: null reads entry 0 and gives 1, and null
// after the last entry ends the loop. Filtering by identifier leaves out drives that are not
// emulated.
std::vector<std::string> deviceMap() {
  nttape_getdev(nullptr, nullptr);
  std::vector<std::string> entries;
  void* index = nullptr;
  deviceNode node;
  while ((index = nttape_getdev(index, &node))) {
    if (std::string(node.identifier) == "VAULT   EMULATED TAPE") entries.push_back(node.deviceName);
  }
  return entries;
}

TEST(TapeDeviceMap, ListsTheEmulatedDrivesAndRecordsAtMostTen) {
  EXPECT_EQ(std::vector<std::string>{}, deviceMap());
  for (int drive : {3, 1, 2}) configure_emulated_tape(drive, 100);
  const std::vector<std::string> three = deviceMap();
  // Compared as a set so that the order of the map does not matter; the size check then catches a
  // drive listed twice, which the set would hide.
  EXPECT_EQ((std::set<std::string>{"Tape1:", "Tape2:", "Tape3:"}), std::set<std::string>(three.begin(), three.end()));
  EXPECT_EQ(3u, three.size());
  // Ten more drives make 13, and the map stops at its 10 entries.
  for (int drive = 4; drive < 14; ++drive) configure_emulated_tape(drive, 100);
  EXPECT_EQ(10u, deviceMap().size());
}

}  // namespace
