/*
 * Checks the control codes through the Win32 calls a program would make, comparing results, last
 * errors and the packed records. One test reads a sparse file on the host's own file system and
 * skips itself where extents cannot be read; the others install a SimulatedVolume, whose cluster
 * layout they set and can therefore predict exactly. Installed back-ends are process-wide, so each
 * is removed again when its test ends.
 */
#include "platform/volume_io.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_api.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/simulated_volume.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::ClusterRun;

HANDLE openVolume(const char* device, DWORD disposition = OPEN_EXISTING) {
  return CreateFileA(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, 0,
                     nullptr);
}

struct Answer {
  BOOL result;
  DWORD error;
  std::int64_t start;
  std::int64_t next;
  std::int64_t lcn;
};

// Asks with an answer that holds one extent, so a file with more to tell gives ERROR_MORE_DATA.
// The last error is cleared first, since a successful call need not set it.
Answer retrieval(HANDLE file, std::int64_t vcn) {
  STARTING_VCN_INPUT_BUFFER in{};
  in.StartingVcn.QuadPart = vcn;
  RETRIEVAL_POINTERS_BUFFER out{};
  DWORD returned = 0;
  SetLastError(0);
  const BOOL result =
      DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in, &out, sizeof out, &returned, nullptr);
  return {result, GetLastError(), out.StartingVcn.QuadPart, out.Extents[0].NextVcn.QuadPart,
          out.Extents[0].Lcn.QuadPart};
}

TEST(VolumeIo, RetrievalPointersOneExtentAtATimeWithHoles) {
  // A sparse file on the machine's file system: a block, a hole of 9, a block.
  vault_test::make_dirs(vault_test::root() + "/drives/c/v");
  HANDLE file = CreateFileA("C:\\v\\sparse", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::string block(4096, 'x');
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file, block.data(), 4096, &n, nullptr));
  // Seeking to byte 40960 before the second write leaves blocks 1 to 9 unwritten, which makes the
  // hole.
  SetFilePointer(file, 10 * 4096, nullptr, FILE_BEGIN);
  ASSERT_TRUE(WriteFile(file, block.data(), 4096, &n, nullptr));
  // A file system may put off choosing blocks until data is written out, so the extents are read
  // only after a flush.
  ASSERT_TRUE(FlushFileBuffers(file));

  const Answer first = retrieval(file, 0);
  if (!first.result && first.error == ERROR_INVALID_FUNCTION) {
    CloseHandle(file);
    GTEST_SKIP() << "the file system refuses FIEMAP";
  }
  EXPECT_FALSE(first.result);
  EXPECT_EQ(first.error, ERROR_MORE_DATA);
  EXPECT_EQ(first.next, 1);
  // The hole fills the single slot and the run at VCN 10 is still to come, hence ERROR_MORE_DATA.
  const Answer hole = retrieval(file, 1);
  EXPECT_EQ(hole.error, ERROR_MORE_DATA);
  EXPECT_EQ(hole.next, 10);
  EXPECT_EQ(hole.lcn, -1);
  const Answer last = retrieval(file, 10);
  EXPECT_TRUE(last.result);
  EXPECT_EQ(last.next, 11);
  const Answer inside = retrieval(file, 5);  // from the middle of the hole
  // The answer repeats the VCN that was asked for, not the one where the hole begins.
  EXPECT_EQ(inside.start, 5);
  EXPECT_EQ(inside.lcn, -1);
  // The last run covers VCN 10 alone, so no run ends after 11.
  const Answer past = retrieval(file, 11);
  EXPECT_FALSE(past.result);
  EXPECT_EQ(past.error, ERROR_HANDLE_EOF);
  CloseHandle(file);
}

// The open file's path resolves into the "elsewhere" folder, which is not under the drives folder,
// so the drive can be found only by resolving the links of the drive folders.
TEST(VolumeIo, FilesOfADriveThatIsALinkMoveOnItsVolume) {
  const std::string elsewhere = vault_test::root() + "/elsewhere";
  vault_test::make_dirs(elsewhere);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (vault_test::root() + "/drives/f").c_str()), 0);
  auto volume = std::make_shared<platform::SimulatedVolume>(64);
  platform::install_volume_back_end('f', volume);
  vault_test::write_file(elsewhere + "/x", "x");
  ASSERT_TRUE(volume->place_file("F:\\x", {{0, 5, 2}}));
  HANDLE file = CreateFileA("F:\\x", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE handle = openVolume("\\\\.\\F:");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // StartingVcn stays 0, so the request covers the whole file: two clusters, from LCN 5 to LCN 20.
  MOVE_FILE_DATA move{};
  move.FileHandle = file;
  move.StartingLcn.QuadPart = 20;
  move.ClusterCount = 2;
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(handle, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned, nullptr))
      << GetLastError();
  ASSERT_EQ(volume->runs_of("F:\\x").size(), 1u);
  EXPECT_EQ(volume->runs_of("F:\\x")[0].lcn, 20);
  // The test root may itself lie behind a link, and the lookup compares resolved paths, so the
  // expected path is resolved too.
  char* real = ::realpath(elsewhere.c_str(), nullptr);
  EXPECT_EQ(platform::drive_of_posix_path(std::string(real) + "/x"), 'f');
  std::free(real);
  CloseHandle(handle);
  CloseHandle(file);
  // Without this, later tests in the same process would still get the simulated volume for drive
  // F:.
  platform::install_volume_back_end('f', nullptr);
}

// Gives each test a drive E: with a fresh volume of 100 clusters. That is not a multiple of 8, so
// the bitmap ends in a partly used byte. Installing under 'E' and removing under 'e' also relies
// on the letter's case not mattering.
class SimulatedDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening the volume needs the drive's folder to exist, even though the clusters are
    // simulated.
    vault_test::make_dirs(vault_test::root() + "/drives/e");
    volume = std::make_shared<platform::SimulatedVolume>(100);
    platform::install_volume_back_end('E', volume);
  }
  void TearDown() override { platform::install_volume_back_end('e', nullptr); }
  std::shared_ptr<platform::SimulatedVolume> volume;
};

TEST_F(SimulatedDrive, VolumeBitmapInPartsAndRefusals) {
  volume->set_in_use(0, 3, true);
  volume->set_in_use(99, 1, true);
  HANDLE handle = openVolume("\\\\.\\e:");
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  STARTING_LCN_INPUT_BUFFER in{};
  // Four records serve as one buffer of 96 bytes, more than the 16 + 13 bytes that the full answer
  // takes.
  VOLUME_BITMAP_BUFFER out[4] = {};
  DWORD returned = 0;
  // 24 bytes hold the 16-byte header and 8 bytes of bitmap, which is 64 of the 100 clusters.
  // BitmapSize still reports all 100, so a caller can work out how much is left.
  EXPECT_FALSE(DeviceIoControl(handle, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, out, 24, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(returned, 24u);
  EXPECT_EQ(out[0].BitmapSize.QuadPart, 100);
  // Clusters 0 to 2 are in use: bits 0, 1 and 2 make 0x07.
  EXPECT_EQ(out[0].Buffer[0], 0x07);
  ASSERT_TRUE(DeviceIoControl(handle, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(returned, 16u + 13u);
  // The bitmap runs on past the one-byte Buffer of the first record, so it is read through a plain
  // byte pointer. Cluster 99 is bit 3 of byte 12.
  const BYTE* bits = reinterpret_cast<const BYTE*>(out) + offsetof(VOLUME_BITMAP_BUFFER, Buffer);
  EXPECT_EQ(bits[12], 0x08);     // cluster 99; bits past the end clear
  in.StartingLcn.QuadPart = 13;  // from the byte that holds it
  ASSERT_TRUE(DeviceIoControl(handle, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(out[0].StartingLcn.QuadPart, 8);
  EXPECT_EQ(out[0].BitmapSize.QuadPart, 92);

  EXPECT_FALSE(DeviceIoControl(handle, 0x90000, &in, sizeof in, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  // Too short even for the fixed record, so nothing is filled in and the error differs from that
  // of a partial answer.
  EXPECT_FALSE(DeviceIoControl(handle, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, out, 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(CloseHandle(handle));

  struct Open {
    const char* device;
    DWORD disposition;
    DWORD error;
  };
  const Open refused[] = {
      {"\\\\.\\q:", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},     // no such drive
      {"\\\\.\\e:", CREATE_ALWAYS, ERROR_INVALID_PARAMETER},  // a volume is only opened
  };
  for (const Open& o : refused) {
    EXPECT_EQ(openVolume(o.device, o.disposition), INVALID_HANDLE_VALUE) << o.device;
    EXPECT_EQ(GetLastError(), o.error) << o.device;
  }
}

// Reads one file of five runs with answers of different sizes, the way a caller resumes from the
// last NextVcn it received.
TEST_F(SimulatedDrive, RetrievalPointersManyExtentsToAnAnswer) {
  vault_test::write_file(vault_test::root() + "/drives/e/five", "five runs");
  // The expected extents below place the runs one after another in the file: VCN 0-1, 2, 3-5, 6
  // and 7-8, so the file ends at VCN 9.
  ASSERT_TRUE(volume->place_file("E:\\five", {{0, 10, 2}, {0, 20, 1}, {0, 30, 3}, {0, 40, 1}, {0, 50, 2}}));
  HANDLE file = CreateFileA("E:\\five", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  struct Case {
    std::int64_t from;
    std::size_t room;  // extents the answer holds
    BOOL result;
    DWORD error;
    std::vector<std::pair<std::int64_t, std::int64_t>> extents;  // next VCN, LCN
  };
  // The first three cases form one full read in steps of two extents: 0, then 3, then 7. The case
  // with room for exactly five must succeed, because the code asks for a sixth run and finds none.
  const Case cases[] = {
      {0, 2, FALSE, ERROR_MORE_DATA, {{2, 10}, {3, 20}}},
      {3, 2, FALSE, ERROR_MORE_DATA, {{6, 30}, {7, 40}}},
      {7, 2, TRUE, 0, {{9, 50}}},
      {4, 10, TRUE, 0, {{6, 31}, {7, 40}, {9, 50}}},  // from inside a run
      {0, 5, TRUE, 0, {{2, 10}, {3, 20}, {6, 30}, {7, 40}, {9, 50}}},
      {9, 3, FALSE, ERROR_HANDLE_EOF, {}},
  };
  for (const Case& c : cases) {
    STARTING_VCN_INPUT_BUFFER in{};
    in.StartingVcn.QuadPart = c.from;
    // Two 8-byte words for the header and two for each extent, so room 2 gives 48 bytes. Words of
    // that size also keep the record's 64-bit fields aligned.
    std::vector<std::uint64_t> space(2 + 2 * c.room, 0);
    auto* out = reinterpret_cast<RETRIEVAL_POINTERS_BUFFER*>(space.data());
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_EQ(DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in, out,
                              static_cast<DWORD>(space.size() * 8), &returned, nullptr),
              c.result)
        << c.from;
    EXPECT_EQ(GetLastError(), c.error) << c.from;
    // At the end of the file the call fails before it writes to the answer, so there is nothing to
    // compare.
    if (c.extents.empty()) continue;
    EXPECT_EQ(out->StartingVcn.QuadPart, c.from);
    ASSERT_EQ(out->ExtentCount, c.extents.size()) << c.from;
    EXPECT_EQ(returned, 16 + 16 * c.extents.size());
    const auto* extents = &out->Extents[0];
    for (std::size_t i = 0; i < c.extents.size(); ++i) {
      EXPECT_EQ(extents[i].NextVcn.QuadPart, c.extents[i].first) << c.from << " " << i;
      EXPECT_EQ(extents[i].Lcn.QuadPart, c.extents[i].second) << c.from << " " << i;
    }
  }
  CloseHandle(file);
}

TEST_F(SimulatedDrive, GrowingAFileGivesItClustersAndMovesStayOnTheirVolume) {
  // With clusters 0 and 1 taken, the first free one is 2, where the grown file is expected to
  // start.
  volume->set_in_use(0, 2, true);
  HANDLE file = CreateFileA("E:\\grown", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // One byte more than three clusters, so the file needs four.
  SetFilePointer(file, 3 * 4096 + 1, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(file));
  ASSERT_EQ(volume->runs_of("E:\\grown").size(), 1u);
  EXPECT_EQ(volume->runs_of("E:\\grown")[0].lcn, 2);
  EXPECT_EQ(volume->runs_of("E:\\grown")[0].count, 4);
  SetFilePointer(file, 10, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(file));  // shrinking allocates nothing
  EXPECT_EQ(volume->runs_of("E:\\grown")[0].count, 4);

  // Filling the volume: the growth is refused and the size stays.
  SetFilePointer(file, 200 * 4096, nullptr, FILE_BEGIN);
  EXPECT_FALSE(SetEndOfFile(file));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(GetFileSize(file, nullptr), 10u);

  // A file of drive C: cannot be moved on the volume of E:.
  vault_test::make_dirs(vault_test::root() + "/drives/c");
  HANDLE other = CreateFileA("C:\\other", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  HANDLE handle = openVolume("\\\\.\\E:");
  // Both starting positions stay 0 and so pass the check for negative values; the same error code
  // then comes from the check that the file lies on the volume's drive.
  MOVE_FILE_DATA move{};
  move.FileHandle = other;
  move.ClusterCount = 1;
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(handle, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Volume codes sent to a file handle are refused.
  STARTING_LCN_INPUT_BUFFER in{};
  VOLUME_BITMAP_BUFFER out{};
  EXPECT_FALSE(DeviceIoControl(file, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, &out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(handle);
  CloseHandle(other);
  CloseHandle(file);
}

}  // namespace
