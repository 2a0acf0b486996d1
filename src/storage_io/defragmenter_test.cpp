#include "storage_io/defragmenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/global_setting_helper_adapter.h"
#include "platform/file_api.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/simulated_volume.h"
#include "platform/volume_io.h"
#include "storage_io/file_services.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::ClusterRun;
using platform::SimulatedVolume;
using VaultUtilities::Defragmenter;

using vault_test::raisedText;

std::string posixOf(const std::string& driveRelative, char drive) {
  return vault_test::root() + "/drives/" + drive + "/" + driveRelative;
}

std::string readAll(const std::string& posix) {
  std::ifstream in(posix, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Drive D: on a simulated volume of 4096 clusters, all free.
class SimulatedVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posixOf("data", 'd'));
    volume = std::make_shared<SimulatedVolume>(kClusters);
    platform::install_volume_back_end('d', volume);
  }
  void TearDown() override { platform::install_volume_back_end('d', nullptr); }

  // A real file D:\data\<name> placed on `runs`.
  std::string placed(const std::string& name, const std::vector<ClusterRun>& runs) {
    vault_test::write_file(posixOf("data/" + name, 'd'), "contents of " + name);
    const std::string path = "D:\\data\\" + name;
    EXPECT_TRUE(volume->place_file(path, runs));
    return path;
  }

  static void setRetryCount(std::int32_t count) {
    CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->updateGlobalSetting("DefragmentRetryCount", count);
  }

  static constexpr std::int64_t kClusters = 4096;
  std::shared_ptr<SimulatedVolume> volume;
};

// The first fit as the bit-by-bit walk finds it.
std::int64_t referenceFirstFit(const SimulatedVolume& v, std::int64_t clusters, std::int64_t wanted) {
  std::int64_t start = 0, length = 0;
  for (std::int64_t c = 0; c < clusters; ++c) {
    if (v.in_use(c)) {
      length = 0;
      continue;
    }
    if (length == 0) start = c;
    if (++length >= wanted) return start;
  }
  return -1;
}

TEST_F(SimulatedVolumeTest, FirstFit) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> free;  // runs left free; the rest is in use
    std::int64_t wanted;
    std::int64_t answer;  // -2: raises
  };
  const Case cases[] = {
      {"a run starting at bit 0 of a byte", {{3, 2}, {8, 4}}, 4, 8},
      {"a run starting at bit 0 of a word", {{10, 20}, {64, 40}}, 40, 64},
      {"across a word boundary", {{60, 8}}, 8, 60},
      {"the first of two that fit", {{5, 3}, {100, 10}}, 3, 5},
      {"past a shorter one", {{5, 3}, {100, 10}}, 4, 100},
      {"free words joined", {{128, 300}}, 300, 128},
      {"at the very end", {{kClusters - 10, 10}}, 10, kClusters - 10},
      {"one more than the end holds", {{kClusters - 10, 10}}, 11, -2},
      {"a 0-cluster request: the first free cluster", {{77, 1}}, 0, 77},
      {"a 0-cluster request with nothing free", {}, 0, -1},
      {"nothing free", {}, 1, -2},
  };
  HANDLE handle = CreateFileA("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  FileServicesHandle byHandle(nullptr, HandleRecreationInfo(), handle);
  for (const Case& c : cases) {
    volume->set_in_use(0, kClusters, true);
    for (auto [lcn, count] : c.free) volume->set_in_use(lcn, count, false);
    if (c.answer == -2) {
      // The last error is the one the first, partial, bitmap request left.
      EXPECT_EQ(raisedText([&] { Defragmenter::GetEmptySpace("\\\\.\\d:", c.wanted); }),
                "GetEmptySpace: insufficient space to defragment (234)")
          << c.what;
      continue;
    }
    EXPECT_EQ(Defragmenter::GetEmptySpace("\\\\.\\d:", c.wanted), c.answer) << c.what;
    EXPECT_EQ(Defragmenter::GetEmptySpace(byHandle, c.wanted), c.answer) << c.what;
  }
  CloseHandle(handle);
}

TEST_F(SimulatedVolumeTest, WordWalkFindsWhatTheBitWalkFinds) {
  std::mt19937 random(11);
  for (int round = 0; round < 20; ++round) {
    volume->set_in_use(0, kClusters, false);
    for (std::int64_t c = 0; c < kClusters; ++c)
      if (static_cast<int>(random() % 100) < 85 + round / 2) volume->set_in_use(c, 1, true);
    if (round % 4 == 0) volume->set_in_use(0, 1000, true);  // a stretch of full words
    for (std::int64_t wanted : {1, 2, 3, 5, 8, 13, 40, 64, 65, 130}) {
      const std::int64_t expected = referenceFirstFit(*volume, kClusters, wanted);
      if (expected < 0) {
        EXPECT_NE(raisedText([&] { Defragmenter::GetEmptySpace("\\\\.\\D:", wanted); }), "") << wanted;
      } else {
        EXPECT_EQ(Defragmenter::GetEmptySpace("\\\\.\\D:", wanted), expected) << round << " " << wanted;
      }
    }
  }
}

TEST_F(SimulatedVolumeTest, DeviceTexts) {
  volume->set_in_use(0, 9, true);
  EXPECT_EQ(Defragmenter::GetEmptySpace("\\\\.\\D:ignored", 2), 9);
  for (const char* bad : {"D:\\", "\\\\.\\D", "\\\\?\\D:", "//./D:", ""}) {
    EXPECT_EQ(raisedText([&] { Defragmenter::GetEmptySpace(bad, 1); }), "GetEmptySpace: invalid device name") << bad;
  }
  EXPECT_EQ(raisedText([] { Defragmenter::GetEmptySpace("\\\\.\\Q:", 1); }),
            "GetEmptySpace: failed to open volume (2)");

  struct Name {
    const char* path;
    const char* device;  // null: raises
  };
  const Name names[] = {{"d:\\", "\\\\.\\d:"},
                        {"C:\\x\\y", "\\\\.\\C:"},
                        {"C", nullptr},
                        {"C:", nullptr},
                        {"\\\\srv\\share\\x", nullptr}};
  for (const Name& n : names) {
    if (n.device) {
      EXPECT_EQ(Defragmenter::GetDeviceFromFileName(n.path), n.device);
    } else {
      EXPECT_EQ(raisedText([&] { Defragmenter::GetDeviceFromFileName(n.path); }),
                "GetDeviceFromFileName: invalid device name")
          << n.path;
    }
  }
}

TEST_F(SimulatedVolumeTest, ExtentWalk) {
  const std::string three = placed("three", {{0, 100, 4}, {0, 300, 2}, {0, 50, 6}});
  std::int64_t clusters = -1, extents = -1;
  Defragmenter::GetFileFragmentationInfo(three, clusters, extents);
  EXPECT_EQ(clusters, 12);
  EXPECT_EQ(extents, 3);

  const std::string empty = placed("empty", {});
  Defragmenter::GetFileFragmentationInfo(empty, clusters, extents);
  EXPECT_EQ(clusters, 0);
  EXPECT_EQ(extents, 0);

  EXPECT_EQ(raisedText([] {
              std::int64_t c, e;
              Defragmenter::GetFileFragmentationInfo("D:\\data\\missing", c, e);
            }),
            "GetFileFragmentation: Failed to open file (2)");
  // A handle that is no file: the retrieval fails with another error.
  HANDLE notAFile = CreateFileA("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(raisedText([&] {
              std::int64_t c, e;
              Defragmenter::GetFileFragmentationInfo(FileServicesHandle(nullptr, HandleRecreationInfo(), notAFile), c,
                                                     e);
            }),
            "GetFileFragmentation: Failed to get retrieval pointers (6)");
  CloseHandle(notAFile);
}

TEST_F(SimulatedVolumeTest, PassesMoveTheFileIntoTheFirstFit) {
  volume->set_in_use(0, 20, true);
  const std::string contiguous = placed("contiguous", {{0, 200, 10}});
  Defragmenter::DefragmentFile(contiguous);
  EXPECT_EQ(volume->moves_done(), 1);
  ASSERT_EQ(volume->runs_of(contiguous).size(), 1u);
  EXPECT_EQ(volume->runs_of(contiguous)[0].lcn, 20);
  EXPECT_FALSE(volume->in_use(205));

  const std::string scattered = placed("scattered", {{0, 300, 3}, {0, 400, 2}, {0, 500, 4}});
  Defragmenter::DefragmentFile(scattered);
  EXPECT_EQ(volume->moves_done(), 1 + 3);  // one move per extent
  ASSERT_EQ(volume->runs_of(scattered).size(), 1u);
  EXPECT_EQ(volume->runs_of(scattered)[0].lcn, 30);
  EXPECT_EQ(volume->runs_of(scattered)[0].count, 9);
  EXPECT_EQ(readAll(posixOf("data/scattered", 'd')), "contents of scattered");

  const std::string empty = placed("empty", {});
  Defragmenter::DefragmentFile(empty);
  EXPECT_EQ(volume->moves_asked(), 4);
}

TEST_F(SimulatedVolumeTest, RefusedMovesEndTheirPass) {
  const std::string file = placed("file", {{0, 100, 2}, {0, 200, 2}});
  volume->refuse_moves(1, ERROR_ACCESS_DENIED, 1);  // the second move of the first pass
  Defragmenter::DefragmentFile(file);
  EXPECT_EQ(volume->moves_asked(), 1 + 1 + 2);
  EXPECT_EQ(volume->runs_of(file).size(), 1u);

  const std::string stuck = placed("stuck", {{0, 300, 2}, {0, 400, 2}});
  volume->refuse_moves(100);
  const int before = volume->moves_asked();
  EXPECT_EQ(raisedText([&] { Defragmenter::DefragmentFile(stuck); }),
            "DefragmentFile: failed to move clusters -- retry count exhausted (5)");
  EXPECT_EQ(volume->moves_asked() - before, 3);  // one per pass, "DefragmentRetryCount" 3 by default

  setRetryCount(0);
  volume->refuse_moves(0);
  EXPECT_EQ(raisedText([&] {
              Defragmenter::DefragmentFile(stuck);
            }).rfind("DefragmentFile: failed to move clusters -- retry count exhausted (", 0),
            0u);
  EXPECT_EQ(volume->moves_asked() - before, 3);
  EXPECT_EQ(volume->runs_of(stuck).size(), 2u);
  setRetryCount(3);
}

TEST_F(SimulatedVolumeTest, FragmentMovesTheFirstClusterOnly) {
  volume->set_in_use(0, 3, true);
  volume->set_in_use(6, 2, true);  // 3..5 holds 3 clusters, not 5
  const std::string file = placed("file", {{0, 100, 6}});
  Defragmenter::FragmentFile(file);
  const std::vector<ClusterRun> runs = volume->runs_of(file);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].lcn, 8);
  EXPECT_EQ(runs[0].count, 1);
  EXPECT_EQ(runs[1].lcn, 101);
  EXPECT_EQ(runs[1].count, 5);

  volume->refuse_moves(1);
  EXPECT_EQ(raisedText([&] { Defragmenter::FragmentFile(file); }), "FragmentFile: failed to move clusters (5)");
}

TEST_F(SimulatedVolumeTest, PreallocateReplacesTheFileContiguously) {
  vault_test::write_file(posixOf("data/pre", 'd'), std::string(50000, 'x'));
  // Free clusters are scattered at the start: the allocation fragments.
  for (std::int64_t c = 0; c < 40; c += 2) volume->set_in_use(c, 1, true);
  Defragmenter::PreallocateFile("D:\\data\\pre", 5 * 4096 + 1);
  EXPECT_EQ(readAll(posixOf("data/pre", 'd')), std::string(5 * 4096 + 1, '\0'));
  const std::vector<ClusterRun> runs = volume->runs_of("D:\\data\\pre");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].count, 6);
  EXPECT_EQ(runs[0].lcn, 39);

  EXPECT_EQ(raisedText([] { Defragmenter::PreallocateFile("D:\\nowhere\\pre", 10); }),
            "PreallocateFile: failed to open file (3)");
}

// ---- The machine's own file system (drive C:) ----

// Two files grown by turns, each append synced, so that their blocks interleave.
void interleavedAppends(const std::string& a, const std::string& b, int rounds) {
  FILE* fa = std::fopen(a.c_str(), "wb");
  FILE* fb = std::fopen(b.c_str(), "wb");
  ASSERT_TRUE(fa && fb);
  const std::string block(4096, 'a');
  for (int i = 0; i < rounds; ++i) {
    for (FILE* f : {fa, fb}) {
      std::string data = block;
      data[0] = static_cast<char>('A' + i % 26);
      std::fwrite(data.data(), 1, data.size(), f);
      std::fflush(f);
      ::fsync(::fileno(f));
    }
  }
  std::fclose(fa);
  std::fclose(fb);
}

// filefrag's count of extents, or -1 when it cannot tell.
int filefragExtents(const std::string& posix) {
  const std::string command = "/usr/sbin/filefrag '" + posix + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[4096] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  int extents = -1;
  const char* colon = read ? std::strrchr(line, ':') : nullptr;
  if (colon && std::sscanf(colon + 1, "%d extent", &extents) != 1) extents = -1;
  return extents;
}

TEST(RealVolume, ExtentsBitmapAndMovesOnTheMachinesFileSystem) {
  vault_test::make_dirs(posixOf("frag", 'c'));
  const std::string a = posixOf("frag/a.dat", 'c');
  interleavedAppends(a, posixOf("frag/b.dat", 'c'), 24);
  const std::string before = readAll(a);

  HANDLE file = CreateFileA("C:\\frag\\a.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::vector<ClusterRun> runs;
  for (std::int64_t vcn = 0;;) {
    STARTING_VCN_INPUT_BUFFER in{};
    in.StartingVcn.QuadPart = vcn;
    RETRIEVAL_POINTERS_BUFFER out{};
    DWORD returned = 0;
    const BOOL last =
        DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in, &out, sizeof out, &returned, nullptr);
    const DWORD error = GetLastError();
    if (!last && error == ERROR_INVALID_FUNCTION) {
      CloseHandle(file);
      GTEST_SKIP() << "the file system refuses FIEMAP";
    }
    if (!last && error == ERROR_HANDLE_EOF) break;
    ASSERT_TRUE(last || error == ERROR_MORE_DATA) << error;
    runs.push_back({vcn, out.Extents[0].Lcn.QuadPart, out.Extents[0].NextVcn.QuadPart - vcn});
    vcn = out.Extents[0].NextVcn.QuadPart;
    if (last) break;
  }
  CloseHandle(file);
  ASSERT_FALSE(runs.empty());

  std::int64_t clusters = 0, extents = 0;
  Defragmenter::GetFileFragmentationInfo("C:\\frag\\a.dat", clusters, extents);
  EXPECT_EQ(extents, static_cast<std::int64_t>(runs.size()));
  EXPECT_EQ(clusters, runs.back().vcn + runs.back().count);
  const int reference = filefragExtents(a);
  if (reference >= 0) {
    EXPECT_EQ(extents, reference);
  }

  // Every cluster of the file is in use in the volume's bitmap.
  HANDLE volume = CreateFileA("\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  STARTING_LCN_INPUT_BUFFER from{};
  VOLUME_BITMAP_BUFFER head[2];
  DWORD returned = 0;
  if (!DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &from, sizeof from, head, 24, &returned, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    const DWORD error = GetLastError();
    CloseHandle(volume);
    GTEST_SKIP() << "the file system refuses GETFSMAP (" << error << ")";
  }
  const std::int64_t size = head[0].BitmapSize.QuadPart;
  std::vector<std::uint64_t> space(static_cast<std::size_t>(size / 64 + 4));
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &from, sizeof from, space.data(),
                              static_cast<DWORD>(space.size() * 8), &returned, nullptr));
  CloseHandle(volume);
  const auto* bitmap = reinterpret_cast<const VOLUME_BITMAP_BUFFER*>(space.data());
  for (const ClusterRun& run : runs) {
    for (std::int64_t c = run.lcn; c < run.lcn + run.count; ++c) {
      ASSERT_LT(c, size);
      ASSERT_TRUE((bitmap->Buffer[c / 8] >> (c % 8)) & 1) << "cluster " << c;
    }
  }

  // Moved where the kernel moves extents; refused (never pretended) where it does not.
  const std::string moved = raisedText([] { Defragmenter::DefragmentFile("C:\\frag\\a.dat"); });
  if (moved.empty()) {
    Defragmenter::GetFileFragmentationInfo("C:\\frag\\a.dat", clusters, extents);
    EXPECT_EQ(extents, 1);
  } else {
    EXPECT_EQ(moved.rfind("DefragmentFile: failed to move clusters -- retry count exhausted (", 0), 0u) << moved;
  }
  EXPECT_EQ(readAll(a), before);
}

TEST(RealVolume, PreallocatedFileHasItsClusters) {
  vault_test::make_dirs(posixOf("pre", 'c'));
  vault_test::write_file(posixOf("pre/p.dat", 'c'), "old contents");
  try {
    Defragmenter::PreallocateFile("C:\\pre\\p.dat", 3 * 4096 + 100);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    if (text.rfind("GetFileFragmentation: ", 0) == 0) GTEST_SKIP() << "no extents here: " << text;
    // Otherwise only a refused defragmentation of a fragmented allocation may raise.
    EXPECT_EQ(text.rfind("DefragmentFile: ", 0), 0u) << text;
  }
  EXPECT_EQ(readAll(posixOf("pre/p.dat", 'c')), std::string(3 * 4096 + 100, '\0'));
  std::int64_t clusters = 0, extents = 0;
  try {
    Defragmenter::GetFileFragmentationInfo("C:\\pre\\p.dat", clusters, extents);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  EXPECT_GE(extents, 1);  // allocated, not a hole
  EXPECT_GE(clusters, 1);
}

}  // namespace
