/*
 * Checks the defragmenter at two levels. The simulated tests put a cluster map behind a drive
 * letter, lay files out on chosen runs, call the static operations and read the map and its move
 * counters back, so that clusters, retries and error texts can be checked exactly. The tests on
 * real file systems compare the same calls with what FIEMAP, lseek and the volume bitmap tell, and
 * skip where the machine does not support them. Throughout, a file has two names: a drive path for
 * the code under test and a POSIX path under the test root for checking its bytes.
 */
#include "storage_io/defragmenter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/global_setting_helper_adapter.h"
#include "platform/file_api.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/simulated_volume.h"
#include "platform/volume_io.h"
#include "storage_io/file_services.h"
#include "tests/support/forked_child.h"
#include "tests/support/loop_ext4.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::ClusterRun;
using platform::SimulatedVolume;
using VaultUtilities::Defragmenter;

using vault_test::raisedText;

// "data/x" on drive 'd' becomes <root>/drives/d/data/x. An empty relative part leaves a trailing
// slash, which does for folders but not for the name of a new link.
std::string posixOf(const std::string& driveRelative, char drive) {
  return vault_test::root() + "/drives/" + drive + "/" + driveRelative;
}

// A file that cannot be opened reads as an empty string, so a comparison with known contents fails
// instead of passing by accident.
std::string readAll(const std::string& posix) {
  std::ifstream in(posix, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Drive D: on a simulated volume of 4096 clusters, all free.
class SimulatedVolumeTest : public ::testing::Test {
 protected:
  // The test keeps its own shared pointer to the volume it installs, so it can change the cluster
  // map and read the counters while the drive is in use.
  void SetUp() override {
    vault_test::make_dirs(posixOf("data", 'd'));
    volume = std::make_shared<SimulatedVolume>(kClusters);
    platform::install_volume_back_end('d', volume);
  }
  // Drive D: is used again by the ext4 tests below, so the simulated back end must not stay
  // installed after a test.
  void TearDown() override { platform::install_volume_back_end('d', nullptr); }

  // A real file D:\data\<name> placed on `runs`.
  std::string placed(const std::string& name, const std::vector<ClusterRun>& runs) {
    // The real file has to exist besides its place on the map, because the operations open it by
    // path and the tests read its bytes.
    vault_test::write_file(posixOf("data/" + name, 'd'), "contents of " + name);
    const std::string path = "D:\\data\\" + name;
    // Callers leave the first field of each run, its VCN, at 0; the order of the list gives the
    // positions in the file. ExtentWalk lists runs of 4, 2 and 6 clusters this way and expects 12
    // clusters.
    EXPECT_TRUE(volume->place_file(path, runs));
    return path;
  }

  // The setting is global and outlives the test that changes it, so that test has to put the
  // default of 3 back.
  static void setRetryCount(std::int32_t count) {
    CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->updateGlobalSetting("DefragmentRetryCount", count);
  }

  static constexpr std::int64_t kClusters = 4096;
  // A test may put another volume here, but has to install it for drive D: as well and do both
  // before placed(), which works on this pointer.
  std::shared_ptr<SimulatedVolume> volume;
};

// The first fit as the bit-by-bit walk finds it.
std::int64_t referenceFirstFit(const SimulatedVolume& v, std::int64_t clusters, std::int64_t wanted) {
  // `start` means something only while `length` is above 0. With 5..7 and 100..109 free and 4
  // wanted, the length reaches 3, drops to 0 at cluster 8, starts again at 100, and 100 is
  // returned when cluster 103 is counted.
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
    // Pairs of first cluster and count, not of first and last.
    std::vector<std::pair<std::int64_t, std::int64_t>> free;  // runs left free; the rest is in use
    std::int64_t wanted;
    // -1 is a proper answer to a 0-cluster request on a full volume, so a case that raises needs a
    // mark of its own.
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
  // Sharing is allowed both ways because the overload that takes device text opens the same volume
  // again while this handle stays open.
  HANDLE handle = CreateFileA("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  FileServicesHandle byHandle(nullptr, HandleRecreationInfo(), handle);
  for (const Case& c : cases) {
    // Filling the volume first makes the case's list the whole of the free space; runs freed for
    // the case before would otherwise give an earlier fit.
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
    // Both overloads have to agree, and the one handle serves all the cases, so an answer must
    // come from the bitmap as it is at the time of the call.
    EXPECT_EQ(Defragmenter::GetEmptySpace(byHandle, c.wanted), c.answer) << c.what;
  }
  CloseHandle(handle);
}

TEST_F(SimulatedVolumeTest, WordWalkFindsWhatTheBitWalkFinds) {
  // The fixed seed gives the same volumes on every run, so a failure can be repeated from the
  // round and size it prints.
  std::mt19937 random(11);
  for (int round = 0; round < 20; ++round) {
    volume->set_in_use(0, kClusters, false);
    // The share in use grows from 85 percent in round 0 to 94 percent in round 19. Short free runs
    // stay common while long ones are rare, so both the finding and the raising branch below are
    // met.
    for (std::int64_t c = 0; c < kClusters; ++c)
      if (static_cast<int>(random() % 100) < 85 + round / 2) volume->set_in_use(c, 1, true);
    // 1,000 clusters are 15 full words of 64 bits and 40 bits of the next, so the walk has to
    // leave the full words in the middle of one.
    if (round % 4 == 0) volume->set_in_use(0, 1000, true);  // a stretch of full words
    for (std::int64_t wanted : {1, 2, 3, 5, 8, 13, 40, 64, 65, 130}) {
      const std::int64_t expected = referenceFirstFit(*volume, kClusters, wanted);
      if (expected < 0) {
        // Only the fact that something was raised counts here; FirstFit checks the text.
        EXPECT_NE(raisedText([&] { Defragmenter::GetEmptySpace("\\\\.\\D:", wanted); }), "") << wanted;
      } else {
        EXPECT_EQ(Defragmenter::GetEmptySpace("\\\\.\\D:", wanted), expected) << round << " " << wanted;
      }
    }
  }
}

// A bitmap of 2^23 + 1000 clusters takes 1 MiB and 125 bytes, which is two parts of 512 KiB and a
// short third one. The three free runs lie inside the first part, across the first boundary and in
// the last part.
TEST(SimulatedBigVolume, FirstFitAcrossPartsOfTheBitmap) {
  // 2^23 clusters and more: the bitmap is read in more than one part.
  constexpr std::int64_t kBig = (std::int64_t{1} << 23) + 1000;
  constexpr std::int64_t kBoundary = std::int64_t{1} << 22;  // where a 512 KiB part ends
  vault_test::make_dirs(posixOf("", 'b'));
  auto volume = std::make_shared<SimulatedVolume>(kBig);
  platform::install_volume_back_end('b', volume);
  volume->set_in_use(0, kBig, true);
  volume->set_in_use(5000, 3, false);
  // 50 clusters lie on each side of the boundary. A walk that began its count anew with each part
  // would find 50 here and miss the requests for 100.
  volume->set_in_use(kBoundary - 50, 100, false);
  volume->set_in_use(kBig - 700, 700, false);
  // Pairs of clusters wanted and LCN expected. Each free run is asked for its exact length and the
  // next one for a cluster more than the run before it holds: 3 fits at 5000, 4 does not, 100 fits
  // at the boundary, 101 does not.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 5000}, {1, 5000}, {3, 5000}, {4, kBoundary - 50}, {100, kBoundary - 50}, {101, kBig - 700}, {700, kBig - 700},
  };
  for (const auto& [wanted, found] : cases)
    EXPECT_EQ(Defragmenter::GetEmptySpace("\\\\.\\B:", wanted), found) << wanted;
  EXPECT_EQ(raisedText([] { Defragmenter::GetEmptySpace("\\\\.\\B:", 701); }),
            "GetEmptySpace: insufficient space to defragment (234)");
  platform::install_volume_back_end('b', nullptr);
}

TEST_F(SimulatedVolumeTest, DeviceTexts) {
  // With clusters 0 to 8 in use the right answer is 9, which cannot be mistaken for a result left
  // at zero.
  volume->set_in_use(0, 9, true);
  EXPECT_EQ(Defragmenter::GetEmptySpace("\\\\.\\D:ignored", 2), 9);
  // Each text breaks the form in another way: no device prefix, no colon, "?" for ".", slashes the
  // wrong way round, nothing at all.
  for (const char* bad : {"D:\\", "\\\\.\\D", "\\\\?\\D:", "//./D:", ""}) {
    EXPECT_EQ(raisedText([&] { Defragmenter::GetEmptySpace(bad, 1); }), "GetEmptySpace: invalid device name") << bad;
  }
  // The text is well formed, but this test sets up no drive Q:, so the failure comes from opening
  // it and carries 2, ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(raisedText([] { Defragmenter::GetEmptySpace("\\\\.\\Q:", 1); }),
            "GetEmptySpace: failed to open volume (2)");

  struct Name {
    const char* path;
    const char* device;  // null: raises
  };
  // "d:\" has exactly the 3 characters needed and keeps its small letter; "C:" is one short. The
  // share path is long enough but has a backslash where the colon should be.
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
  // The runs lie at 100, 300 and 50, out of order on the volume, since the walk must follow the
  // file's order: 4 + 2 + 6 clusters in 3 extents.
  const std::string three = placed("three", {{0, 100, 4}, {0, 300, 2}, {0, 50, 6}});
  // Starting at -1 shows a call that returns without setting its results.
  std::int64_t clusters = -1, extents = -1;
  Defragmenter::GetFileFragmentationInfo(three, clusters, extents);
  EXPECT_EQ(clusters, 12);
  EXPECT_EQ(extents, 3);

  // A file without clusters is a valid input that answers 0 and 0 and does not raise.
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
  // The handle is open but belongs to the volume, so the request for extents fails with 6,
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(raisedText([&] {
              std::int64_t c, e;
              Defragmenter::GetFileFragmentationInfo(FileServicesHandle(nullptr, HandleRecreationInfo(), notAFile), c,
                                                     e);
            }),
            "GetFileFragmentation: Failed to get retrieval pointers (6)");
  CloseHandle(notAFile);
}

TEST_F(SimulatedVolumeTest, PassesMoveTheFileIntoTheFirstFit) {
  // This makes 20 the first free cluster, and so the target of the first move.
  volume->set_in_use(0, 20, true);
  const std::string contiguous = placed("contiguous", {{0, 200, 10}});
  // A file already in one piece is still moved to the first fit on this volume, hence one move
  // from 200 to 20.
  Defragmenter::DefragmentFile(contiguous);
  EXPECT_EQ(volume->moves_done(), 1);
  ASSERT_EQ(volume->runs_of(contiguous).size(), 1u);
  EXPECT_EQ(volume->runs_of(contiguous)[0].lcn, 20);
  // Cluster 205 lay inside the old run 200..209; a move has to free the clusters it leaves.
  EXPECT_FALSE(volume->in_use(205));

  const std::string scattered = placed("scattered", {{0, 300, 3}, {0, 400, 2}, {0, 500, 4}});
  Defragmenter::DefragmentFile(scattered);
  EXPECT_EQ(volume->moves_done(), 1 + 1);  // extents that follow each other in the file: one move
  ASSERT_EQ(volume->runs_of(scattered).size(), 1u);
  // The file before it now holds 20..29, so the first run with room for 3 + 2 + 4 = 9 clusters
  // starts at 30.
  EXPECT_EQ(volume->runs_of(scattered)[0].lcn, 30);
  EXPECT_EQ(volume->runs_of(scattered)[0].count, 9);
  EXPECT_EQ(readAll(posixOf("data/scattered", 'd')), "contents of scattered");

  const std::string empty = placed("empty", {});
  Defragmenter::DefragmentFile(empty);
  // Still the two moves of the files above: a file without clusters asks for none.
  EXPECT_EQ(volume->moves_asked(), 2);
}

TEST_F(SimulatedVolumeTest, RefusedMovesEndTheirPass) {
  const std::string file = placed("file", {{0, 100, 2}, {0, 200, 2}});
  // One refusal uses up the first pass, and the second pass then succeeds, so two moves are asked
  // for in all.
  volume->refuse_moves(1, ERROR_ACCESS_DENIED);  // the move of the first pass
  Defragmenter::DefragmentFile(file);
  EXPECT_EQ(volume->moves_asked(), 1 + 1);
  EXPECT_EQ(volume->runs_of(file).size(), 1u);

  const std::string stuck = placed("stuck", {{0, 300, 2}, {0, 400, 2}});
  // 100 refusals are far more than the passes can use up, so every pass of this call fails.
  volume->refuse_moves(100);
  // The counter runs on through the whole test, so the calls below are measured from here.
  const int before = volume->moves_asked();
  EXPECT_EQ(raisedText([&] { Defragmenter::DefragmentFile(stuck); }),
            "DefragmentFile: failed to move clusters -- retry count exhausted (5)");
  EXPECT_EQ(volume->moves_asked() - before, 3);  // one per pass, "DefragmentRetryCount" 3 by default

  // With no passes allowed the call still has to raise, because the file stays in two pieces. No
  // move sets an error then, so only the text up to the code is compared.
  setRetryCount(0);
  volume->refuse_moves(0);
  EXPECT_EQ(raisedText([&] {
              Defragmenter::DefragmentFile(stuck);
            }).rfind("DefragmentFile: failed to move clusters -- retry count exhausted (", 0),
            0u);
  // The same 3 as before: the call with 0 passes asked for no move.
  EXPECT_EQ(volume->moves_asked() - before, 3);
  EXPECT_EQ(volume->runs_of(stuck).size(), 2u);
  // Left at 0, the setting would make later defragmentations fail without a single move.
  setRetryCount(3);
}

TEST_F(SimulatedVolumeTest, FragmentMovesTheFirstClusterOnly) {
  volume->set_in_use(0, 3, true);
  // Clusters 3..5 are a free run that would hold the one cluster moved but is shorter than the 5
  // asked for, so the target has to be 8.
  volume->set_in_use(6, 2, true);  // 3..5 holds 3 clusters, not 5
  const std::string file = placed("file", {{0, 100, 6}});
  Defragmenter::FragmentFile(file);
  const std::vector<ClusterRun> runs = volume->runs_of(file);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].lcn, 8);
  EXPECT_EQ(runs[0].count, 1);
  // Only VCN 0 left for cluster 8; VCNs 1 to 5 stay where they were, at 101 to 105.
  EXPECT_EQ(runs[1].lcn, 101);
  EXPECT_EQ(runs[1].count, 5);

  // A single refusal is enough to raise, as FragmentFile does not try again the way DefragmentFile
  // does.
  volume->refuse_moves(1);
  EXPECT_EQ(raisedText([&] { Defragmenter::FragmentFile(file); }), "FragmentFile: failed to move clusters (5)");
}

TEST_F(SimulatedVolumeTest, PreallocateReplacesTheFileContiguously) {
  // The old contents are longer than the new size and not zero, so old bytes or an old length that
  // stayed would show.
  vault_test::write_file(posixOf("data/pre", 'd'), std::string(50000, 'x'));
  // Free clusters are scattered at the start: the allocation fragments.
  for (std::int64_t c = 0; c < 40; c += 2) volume->set_in_use(c, 1, true);
  // 5 * 4096 + 1 bytes need a sixth cluster for the last byte.
  Defragmenter::PreallocateFile("D:\\data\\pre", 5 * 4096 + 1);
  EXPECT_EQ(readAll(posixOf("data/pre", 'd')), std::string(5 * 4096 + 1, '\0'));
  const std::vector<ClusterRun> runs = volume->runs_of("D:\\data\\pre");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].count, 6);
  // The even clusters 0 to 38 are in use, so every free run before 39 is one cluster long and the
  // first with room for six starts at 39.
  EXPECT_EQ(runs[0].lcn, 39);

  // The folder does not exist, so the open fails with 3, ERROR_PATH_NOT_FOUND, and not with 2 as
  // for a missing file.
  EXPECT_EQ(raisedText([] { Defragmenter::PreallocateFile("D:\\nowhere\\pre", 10); }),
            "PreallocateFile: failed to open file (3)");
}

// A volume whose moves are done but land apart, as on a file system that
// places the clusters itself; it counts the look-ups of extents.
class ScatteringVolume : public SimulatedVolume {
 public:
  using SimulatedVolume::SimulatedVolume;
  // Splits a move in two and reports success. Four clusters sent to L land as two at L and two at
  // L + 5, with three clusters between them. A single cluster cannot be split and goes through as
  // asked. If the first half fails, its error is returned and the second is not tried.
  DWORD move_clusters(const platform::VolumeFile& file, std::int64_t vcn, std::int64_t lcn,
                      std::uint32_t count) override {
    if (!scatter || count < 2) return SimulatedVolume::move_clusters(file, vcn, lcn, count);
    const std::uint32_t half = count / 2;  // the second half lands 3 clusters further on
    const DWORD error = SimulatedVolume::move_clusters(file, vcn, lcn, half);
    return error ? error : SimulatedVolume::move_clusters(file, vcn + half, lcn + half + 3, count - half);
  }
  DWORD file_runs(const platform::VolumeFile& file, std::int64_t from, std::size_t most,
                  std::vector<ClusterRun>& runs) override {
    ++lookups;
    return SimulatedVolume::file_runs(file, from, most, runs);
  }
  // Turned off, the class moves clusters as its base does and only counts the look-ups.
  bool scatter = true;
  int lookups = 0;
};

TEST_F(SimulatedVolumeTest, MovesDoneThatLeaveTheFileInPiecesAreNoSuccess) {
  auto scattering = std::make_shared<ScatteringVolume>(kClusters);
  // Replaces the volume of SetUp, in the fixture and on the drive, before the file is placed;
  // TearDown removes whichever is installed.
  volume = scattering;
  platform::install_volume_back_end('d', scattering);
  const std::string file = placed("file", {{0, 100, 2}, {0, 200, 2}});
  // Every move reports success, so the failure can only come from looking at the extents
  // afterwards. The text therefore carries the counts and no error code.
  EXPECT_EQ(raisedText([&] { Defragmenter::DefragmentFile(file); }),
            "DefragmentFile: file left in 2 extents, 2 before -- retry count exhausted");
  EXPECT_EQ(volume->moves_done(), 2 * 3);  // every move of every pass done, in two pieces
}

TEST_F(SimulatedVolumeTest, ExtentsAreLookedUpOnceAPassNotOnceAnExtent) {
  auto counting = std::make_shared<ScatteringVolume>(kClusters);
  counting->scatter = false;
  volume = counting;
  platform::install_volume_back_end('d', counting);
  std::vector<ClusterRun> scattered;
  // The file takes the even clusters 0 to 2398, so the first free run with room for 1,200 starts
  // at 2399 and still fits into the volume's 4,096.
  for (std::int64_t i = 0; i < 1200; ++i) scattered.push_back({0, 2 * i, 1});  // 1,200 extents of one cluster
  const std::string file = placed("file", scattered);
  Defragmenter::DefragmentFile(file);
  ASSERT_EQ(volume->runs_of(file).size(), 1u);
  // One move for 1,200 extents shows that they are joined by their place in the file, not by their
  // place on the volume.
  EXPECT_EQ(volume->moves_done(), 1);  // they follow each other in the file
  // Before the pass and after it, 1,024 extents to a request.
  EXPECT_EQ(counting->lookups, 2 + 1);
  counting->lookups = 0;
  std::int64_t clusters = 0, extents = 0;
  Defragmenter::GetFileFragmentationInfo(file, clusters, extents);
  // One extent is left, so one request answers both counts.
  EXPECT_EQ(counting->lookups, 1);
  EXPECT_EQ(extents, 1);
  EXPECT_EQ(clusters, 1200);
}

// ---- The machine's own file system (drive C:) ----

// Files grown by turns, a 4 KiB block each and each write synced, so that
// their blocks interleave on the volume; file i gets its blocks at
// offsets[i] (in blocks), one a turn, holes where none is written.
void growByTurns(const std::vector<std::string>& paths, const std::vector<std::vector<std::int64_t>>& offsets) {
  std::vector<int> fds;
  // A failed open leaves -1 in the list and shows as a failed write below. Files are not
  // truncated, so a caller should give new names.
  for (const std::string& path : paths) fds.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // The seed depends only on the number of files and of blocks, so the same call writes the same
  // bytes each time.
  std::mt19937 random(static_cast<unsigned>(paths.size() * 7919 + offsets[0].size()));
  std::string block(4096, '\0');
  for (std::size_t turn = 0;; ++turn) {
    bool wrote = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Lists may differ in length: a file whose list is used up sits out while the others go on,
      // and the first turn without a write ends the loop.
      if (turn >= offsets[i].size()) continue;
      // Fresh letters for each block let a later comparison notice blocks that were swapped or
      // lost.
      for (char& c : block) c = static_cast<char>('A' + random() % 26);
      // An ASSERT returns from the function it stands in, so this helper has to return void, and a
      // failure here does not by itself stop the calling test.
      ASSERT_EQ(::pwrite(fds[i], block.data(), block.size(), offsets[i][turn] * 4096), 4096) << paths[i];
      // ext4 delays allocation; without a sync after each block it could gather a file's blocks
      // and give them one long extent.
      ASSERT_EQ(::fsync(fds[i]), 0);
      wrote = true;
    }
    if (!wrote) break;
  }
  for (int fd : fds) ::close(fd);
}

// The end is not included: blocks(0, 3) gives 0, 1, 2.
std::vector<std::int64_t> blocks(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> all;
  for (std::int64_t b = from; b < to; ++b) all.push_back(b);
  return all;
}

// Two files grown by turns.
void interleavedAppends(const std::string& a, const std::string& b, int rounds) {
  growByTurns({a, b}, {blocks(0, rounds), blocks(0, rounds)});
}

// filefrag's count of extents, or -1 when it cannot tell.
int filefragExtents(const std::string& posix) {
  // The path stands in single quotes for the shell, so it must not contain one itself.
  const std::string command = "/usr/sbin/filefrag '" + posix + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[4096] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  int extents = -1;
  // The count follows the last colon of the line, so a colon in the path does no harm. Without
  // output, as when the tool is not installed, the answer stays -1.
  const char* colon = read ? std::strrchr(line, ':') : nullptr;
  if (colon && std::sscanf(colon + 1, "%d extent", &extents) != 1) extents = -1;
  return extents;
}

// The whole cluster bitmap of a drive's volume, as FSCTL_GET_VOLUME_BITMAP
// gives it; `error` is that of a request that failed.
struct VolumeBitmap {
  // The other fields count only when this is 0.
  DWORD error = 0;
  std::int64_t size = 0;
  // 64-bit words rather than bytes, so that the buffer is aligned for the 64-bit fields at the
  // head of VOLUME_BITMAP_BUFFER.
  std::vector<std::uint64_t> space;
  // The lowest bit of a byte stands for its lowest cluster: cluster 10 is bit 2 of byte 1. The
  // index is not checked, so callers keep it below `size`.
  bool used(std::int64_t c) const {
    const auto* bitmap = reinterpret_cast<const VOLUME_BITMAP_BUFFER*>(space.data());
    return (bitmap->Buffer[c / 8] >> (c % 8)) & 1;
  }
};

VolumeBitmap readVolumeBitmap(const char* device) {
  VolumeBitmap bitmap;
  HANDLE volume = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    bitmap.error = GetLastError();
    return bitmap;
  }
  STARTING_LCN_INPUT_BUFFER from{};
  VOLUME_BITMAP_BUFFER head[2];
  DWORD returned = 0;
  // The first request has room for the 16-byte head and 8 bytes of bitmap only. It is made to
  // learn the size, and ERROR_MORE_DATA is the usual outcome on a volume of more than 64 clusters.
  if (!DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &from, sizeof from, head, 24, &returned, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    bitmap.error = GetLastError();
  } else {
    bitmap.size = head[0].BitmapSize.QuadPart;
    // Two words for the head, one for a last word partly filled, and one to spare. 131,072
    // clusters need 2,048 words of bitmap and get 2,052 in all.
    bitmap.space.resize(static_cast<std::size_t>(bitmap.size / 64 + 4));
    if (!DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &from, sizeof from, bitmap.space.data(),
                         static_cast<DWORD>(bitmap.space.size() * 8), &returned, nullptr)) {
      bitmap.error = GetLastError();
    }
  }
  CloseHandle(volume);
  return bitmap;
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
  // The output buffer has room for one extent, so each request brings one and the next starts at
  // its NextVcn. ERROR_MORE_DATA means that extents remain; success means that this was the last.
  for (std::int64_t vcn = 0;;) {
    STARTING_VCN_INPUT_BUFFER in{};
    in.StartingVcn.QuadPart = vcn;
    RETRIEVAL_POINTERS_BUFFER out{};
    DWORD returned = 0;
    const BOOL last =
        DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in, &out, sizeof out, &returned, nullptr);
    const DWORD error = GetLastError();
    if (!last && error == ERROR_INVALID_FUNCTION) {
      // Closed here because the skip below returns from the test.
      CloseHandle(file);
      GTEST_SKIP() << "the file system refuses FIEMAP";
    }
    // Nothing is mapped from this VCN on, so the runs gathered so far are all there are.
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
  // The count is the VCN after the last run, so it includes holes before it, not only clusters
  // that hold data.
  EXPECT_EQ(clusters, runs.back().vcn + runs.back().count);
  // A second opinion from a separate tool, used only when it gives a count.
  const int reference = filefragExtents(a);
  if (reference >= 0) {
    EXPECT_EQ(extents, reference);
  }

  // Every cluster of the file is in use in the volume's bitmap.
  const VolumeBitmap bitmap = readVolumeBitmap("\\\\.\\C:");
  if (bitmap.error) GTEST_SKIP() << "the file system refuses GETFSMAP (" << bitmap.error << ")";
  for (const ClusterRun& run : runs) {
    for (std::int64_t c = run.lcn; c < run.lcn + run.count; ++c) {
      // Comes before the look-up because used() does not check its index.
      ASSERT_LT(c, bitmap.size);
      ASSERT_TRUE(bitmap.used(c)) << "cluster " << c;
    }
  }

  // Moved where the kernel moves extents; refused (never pretended) where it does not.
  const std::string moved = raisedText([] { Defragmenter::DefragmentFile("C:\\frag\\a.dat"); });
  // Both outcomes are right on an unknown file system, but a success must leave one extent and a
  // failure must be the one about moves that were refused.
  if (moved.empty()) {
    Defragmenter::GetFileFragmentationInfo("C:\\frag\\a.dat", clusters, extents);
    EXPECT_EQ(extents, 1);
  } else {
    EXPECT_EQ(moved.rfind("DefragmentFile: failed to move clusters -- retry count exhausted (", 0), 0u) << moved;
  }
  // The bytes must be the same whether the file was moved or not.
  EXPECT_EQ(readAll(a), before);
}

TEST(RealVolume, PreallocatedFileHasItsClusters) {
  vault_test::make_dirs(posixOf("pre", 'c'));
  vault_test::write_file(posixOf("pre/p.dat", 'c'), "old contents");
  try {
    Defragmenter::PreallocateFile("C:\\pre\\p.dat", 3 * 4096 + 100);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // This text comes from counting the extents, which some file systems do not support; that says
    // nothing about the allocation itself.
    if (text.rfind("GetFileFragmentation: ", 0) == 0) GTEST_SKIP() << "no extents here: " << text;
    // Otherwise only a refused defragmentation of a fragmented allocation may raise.
    EXPECT_EQ(text.rfind("DefragmentFile: ", 0), 0u) << text;
  }
  // Checked also after a refused defragmentation: by then the file already has its new size,
  // 12,388 bytes, and none of the old contents.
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

// ---- An ext4 file system of the test's own ----

// The file's data and holes as lseek sees them: [data start, data end) pairs.
std::vector<std::pair<off_t, off_t>> dataRanges(const std::string& posix) {
  // SEEK_DATA fails once no data follows, which ends the loop; a file that could not be opened
  // gives an empty list in the same way. The end of a file counts as a hole, so SEEK_HOLE finds an
  // end for each stretch and the position moves on.
  std::vector<std::pair<off_t, off_t>> ranges;
  const int fd = ::open(posix.c_str(), O_RDONLY | O_CLOEXEC);
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    ranges.push_back({data, hole});
    at = hole;
  }
  ::close(fd);
  return ranges;
}

// Each run starts on the volume where the one before it ended, holes passed over.
bool inOnePiece(const std::vector<ClusterRun>& runs) {
  // Only LCNs are compared. Runs of 16 clusters at VCN 0 and VCN 40 are in one piece when they lie
  // at 100 and 116, despite the hole between them in the file. No runs, or one, count as one
  // piece.
  for (std::size_t i = 1; i < runs.size(); ++i)
    if (runs[i - 1].lcn + runs[i - 1].count != runs[i].lcn) return false;
  return true;
}

// For failure messages: a run of 16 clusters from VCN 0 at LCN 100 reads "[0+16 at 100] ".
std::string describe(const std::vector<ClusterRun>& runs) {
  std::string text;
  for (const ClusterRun& r : runs)
    text += "[" + std::to_string(r.vcn) + "+" + std::to_string(r.count) + " at " + std::to_string(r.lcn) + "] ";
  return text;
}

// Every regular file under `folder`, by POSIX path.
void filesUnder(const std::string& folder, std::vector<std::string>& files) {
  // A folder that cannot be opened adds nothing, and paths are appended to what the list already
  // holds.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Following these two entries would make the recursion run for ever.
    if (name == "." || name == "..") continue;
    struct stat facts;
    const std::string path = folder + "/" + name;
    // lstat does not follow links, so a link counts neither as a folder nor as a file, and a link
    // to a parent folder cannot cause a loop. An entry that has gone in the meantime is passed
    // over.
    if (::lstat(path.c_str(), &facts) != 0) continue;
    if (S_ISDIR(facts.st_mode)) filesUnder(path, files);
    if (S_ISREG(facts.st_mode)) files.push_back(path);
  }
  ::closedir(dir);
}

// Drive D: is an ext4 file system of this test's own (512 MiB, mostly free).
class Ext4Volume : public ::testing::Test {
 protected:
  void SetUp() override { mount(posixOf("", 'd')); }
  void mount(const std::string& at, int megabytes = 512, std::vector<std::string> mkfsOptions = {}) {
    volume_ = std::make_unique<vault_test::LoopExt4>(vault_test::root() + "/ext4.img", at, megabytes, mkfsOptions);
    // The skip returns from this function only. A skip during SetUp keeps the test body from
    // running, but a caller that has more to do must look for itself whether the volume is
    // mounted.
    if (!volume_->mounted()) GTEST_SKIP() << "no ext4 file system of the test's own: " << volume_->reason();
    // Made after mounting, so that the folder lies on the new file system and not beneath it.
    vault_test::make_dirs(at + "/data");
  }
  void TearDown() override { volume_.reset(); }

  // Files D:\data\<name> (no holes) whose pieces of 4 blocks alternate
  // between two places of the volume.
  std::vector<std::string> fragmented(const std::vector<std::string>& names, std::int64_t blocksEach) {
    // Returns the POSIX paths in the order of the names; the defragmenter is given the same files
    // as D:\data\<name>.
    std::vector<std::string> posix;
    for (const std::string& name : names) {
      posix.push_back(posixOf("data/" + name, 'd'));
      EXPECT_TRUE(vault_test::writeFragmented(posix.back(), blocksEach, 4, static_cast<unsigned>(posix.size())));
    }
    return posix;
  }

  std::unique_ptr<vault_test::LoopExt4> volume_;
};

TEST_F(Ext4Volume, FragmentedFilesEndInOneExtentWithTheirBytes) {
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  const std::vector<std::string> files = fragmented(names, 96);
  std::map<std::string, std::string> before;
  for (const std::string& f : files) {
    before[f] = readAll(f);
    // Without this the test would prove nothing on a file that was in one extent from the start.
    ASSERT_GT(vault_test::fiemapRuns(f).size(), 1u) << "the layout did not fragment " << f;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string path = "D:\\data\\" + names[i];
    const std::size_t extents = vault_test::fiemapRuns(files[i]).size();
    EXPECT_EQ(raisedText([&] { Defragmenter::DefragmentFile(path); }), "") << extents << " extents before";
    EXPECT_EQ(vault_test::fiemapRuns(files[i]).size(), 1u) << describe(vault_test::fiemapRuns(files[i]));
    std::int64_t clusters = 0, count = 0;
    Defragmenter::GetFileFragmentationInfo(path, clusters, count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clusters, 96);
  }
  // Read again after all four have moved, so a move that wrote over the blocks of another file
  // would show as well.
  for (const std::string& f : files) EXPECT_EQ(readAll(f), before[f]) << f;
}

TEST_F(Ext4Volume, SparseFileKeepsItsHolesAndIsDefragmented) {
  // Three stretches of data between holes, each in pieces, and a hole at the end.
  const std::string file = fragmented({"sparse"}, 106)[0];
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  // The holes take blocks 16..39 and 56..89 and leave three stretches of 16 blocks, at 0, 40 and
  // 90. Growing the file from 106 to 120 blocks adds the hole at the end.
  ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 16 * 4096, 24 * 4096), 0);
  ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 56 * 4096, 34 * 4096), 0);
  ASSERT_EQ(::ftruncate(fd, 120 * 4096), 0);
  ::close(fd);
  const std::string bytes = readAll(file);
  const auto ranges = dataRanges(file);
  ASSERT_EQ(ranges.size(), 3u);
  // Three extents would be one for each stretch, with nothing left to do; more than three means
  // that at least one stretch is in pieces.
  ASSERT_GT(vault_test::fiemapRuns(file).size(), 3u) << "the layout did not fragment the stretches";

  EXPECT_EQ(raisedText([] { Defragmenter::DefragmentFile("D:\\data\\sparse"); }), "");
  const std::vector<ClusterRun> runs = vault_test::fiemapRuns(file);
  EXPECT_EQ(runs.size(), 3u) << describe(runs);  // one extent a stretch
  // Three extents remain because the holes part them in the file, yet on the volume they must
  // follow each other directly.
  EXPECT_TRUE(inOnePiece(runs)) << describe(runs);
  EXPECT_EQ(dataRanges(file), ranges);
  EXPECT_EQ(readAll(file), bytes);
}

TEST_F(Ext4Volume, PreallocatedFilesAreDefragmented) {
  // Space kept past the end (fallocate's keep-size) of a fragmented file.
  const std::vector<std::string> files = fragmented({"kept", "mate"}, 64);
  const int fd = ::open(files[0].c_str(), O_RDWR | O_CLOEXEC);
  // Blocks 64 to 95 become the file's while its size stays at 64 blocks.
  ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 64 * 4096, 32 * 4096), 0);
  ::close(fd);
  const std::string bytes = readAll(files[0]);
  const std::size_t extentsBefore = vault_test::fiemapRuns(files[0]).size();
  EXPECT_EQ(raisedText([] { Defragmenter::DefragmentFile("D:\\data\\kept"); }), "");
  std::vector<ClusterRun> data;
  std::int64_t kept = 0;
  for (const ClusterRun& run : vault_test::fiemapRuns(files[0])) {
    // VCN 64 is the first block past the end of the data. A run reaching across it would count as
    // data and leave `kept` short of 32.
    if (run.vcn >= 64) {
      kept += run.count;
    } else {
      data.push_back(run);
    }
  }
  EXPECT_EQ(data.size(), 1u) << describe(vault_test::fiemapRuns(files[0]));
  EXPECT_EQ(kept, 32);  // the space kept stays the file's
  EXPECT_LE(vault_test::fiemapRuns(files[0]).size(), extentsBefore);
  EXPECT_EQ(readAll(files[0]), bytes);

  // A file made by PreallocateFile: its clusters allocated, no data written yet.
  Defragmenter::PreallocateFile("D:\\data\\made", 300 * 4096);
  EXPECT_EQ(raisedText([] { Defragmenter::DefragmentFile("D:\\data\\made"); }), "");
  EXPECT_EQ(vault_test::fiemapRuns(posixOf("data/made", 'd')).size(), 1u);
  EXPECT_EQ(readAll(posixOf("data/made", 'd')), std::string(300 * 4096, '\0'));
}

TEST_F(Ext4Volume, ContiguousFileIsNeverMadeWorse) {
  vault_test::write_file(posixOf("data/whole", 'd'), std::string(256 << 10, 'w'));
  // 128 KiB of data in 256 KiB kept in one piece.
  const int fd = ::open(posixOf("data/tail", 'd').c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Allocated before the write so that data and spare space share one piece; the size then comes
  // from the write alone, 128 KiB of the 256 KiB held.
  ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 256 << 10), 0);
  const std::string data(128 << 10, 't');
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  for (const char* name : {"whole", "tail"}) {
    const std::string posix = posixOf(std::string("data/") + name, 'd');
    ASSERT_EQ(vault_test::fiemapRuns(posix).size(), 1u) << name;
    // Each call may look for a new place, so the file is checked after every one of the five and
    // not just at the end.
    for (int call = 0; call < 5; ++call) {
      EXPECT_EQ(raisedText([&] { Defragmenter::DefragmentFile(std::string("D:\\data\\") + name); }), "") << name;
      EXPECT_EQ(vault_test::fiemapRuns(posix).size(), 1u)
          << name << " call " << call << ": " << describe(vault_test::fiemapRuns(posix));
    }
  }
  EXPECT_EQ(readAll(posixOf("data/whole", 'd')), std::string(256 << 10, 'w'));
  EXPECT_EQ(readAll(posixOf("data/tail", 'd')), std::string(128 << 10, 't'));
}

// The free space of a small volume cut into holes of two blocks: no move
// may leave a file in more pieces than it was.
TEST_F(Ext4Volume, NoFileIsMadeWorseWhereTheFreeSpaceIsInPieces) {
  // The volume of SetUp has to go first, as the small one uses the same image path and mount
  // point.
  volume_.reset();
  // 64 MiB hold at most 8,192 files of 8 KiB, so with 20,000 inodes it is the blocks that run out
  // first.
  mount(posixOf("", 'd'), 64, {"-N", "20000"});  // inodes enough for a file every two blocks
  // A skip inside mount() does not leave this body, which therefore has to stop by itself.
  if (!volume_->mounted()) return;
  // Written while the free space is still in long runs, so that the file starts out with few
  // extents.
  vault_test::write_file(posixOf("data/whole", 'd'), std::string(2 << 20, 'w'));
  const std::vector<std::string> split = fragmented({"split", "mate"}, 32);
  std::vector<std::string> fillers;
  for (int i = 0;; ++i) {
    const std::string name = posixOf("data/f" + std::to_string(i), 'd');
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // The failure that ends the loop is expected: no two free blocks are left. The file it leaves
    // is empty and is not put on the list.
    const bool full = ::fallocate(fd, 0, 0, 2 * 4096) != 0;
    ::close(fd);
    if (full) break;
    fillers.push_back(name);
  }
  // Removing every second filler frees two blocks at a time, with the blocks of its neighbours
  // mostly between them.
  for (std::size_t i = 0; i < fillers.size(); i += 2) ::unlink(fillers[i].c_str());
  ::sync();
  for (const std::string& posix : {posixOf("data/whole", 'd'), split[0]}) {
    const std::size_t extents = vault_test::fiemapRuns(posix).size();
    const std::string bytes = readAll(posix);
    const std::string path = posix == split[0] ? "D:\\data\\split" : "D:\\data\\whole";
    for (int call = 0; call < 5; ++call) {
      const std::string failure = raisedText([&] { Defragmenter::DefragmentFile(path); });
      // The call may raise or not, as there may be no place to move to; the rule is only that the
      // number of extents never grows.
      EXPECT_LE(vault_test::fiemapRuns(posix).size(), extents) << path << " call " << call << ": " << failure;
    }
    EXPECT_EQ(readAll(posix), bytes);
  }
}

TEST_F(Ext4Volume, BitmapMarksEveryClusterOfEveryFileInUse) {
  fragmented({"a", "b", "c"}, 200);
  // Offsets 30, 31 and 500 leave holes, so runs whose VCNs are not continuous are checked too.
  growByTurns({posixOf("data/sparse", 'd'), posixOf("data/x", 'd')}, {{0, 1, 30, 31, 500}, {0, 1, 2, 3, 4}});
  Defragmenter::PreallocateFile("D:\\data\\pre", 1000 * 4096);
  for (int i = 0; i < 300; ++i) vault_test::write_file(posixOf("data/small" + std::to_string(i), 'd'), "s");
  ::sync();

  const VolumeBitmap bitmap = readVolumeBitmap("\\\\.\\D:");
  ASSERT_EQ(bitmap.error, 0u);
  const std::int64_t size = bitmap.size;
  // 512 MiB in clusters of 4 KiB is 256 for each MiB, 131,072 in all.
  ASSERT_EQ(size, 512 * 256);  // the whole volume
  auto used = [&](std::int64_t c) { return bitmap.used(c); };

  std::vector<std::string> files;
  filesUnder(posixOf("", 'd'), files);
  // The 300 small files and six larger ones are expected; fewer would mean that the folder walk
  // missed some.
  ASSERT_GT(files.size(), 300u);
  std::int64_t checked = 0;
  for (const std::string& f : files) {
    for (const ClusterRun& run : vault_test::fiemapRuns(f)) {
      for (std::int64_t c = run.lcn; c < run.lcn + run.count; ++c, ++checked) {
        ASSERT_TRUE(used(c)) << "cluster " << c << " of " << f << " shows free";
      }
    }
  }
  // The three files of 200 blocks and the 1,000 blocks of "pre" make 1,600 already; the other
  // files take it over that.
  EXPECT_GT(checked, 1600);
  // No more free clusters than the file system counts.
  std::int64_t free = 0;
  for (std::int64_t c = 0; c < size; ++c) free += used(c) ? 0 : 1;
  struct statvfs facts;
  ASSERT_EQ(::statvfs(posixOf("", 'd').c_str(), &facts), 0);
  EXPECT_LE(free, static_cast<std::int64_t>(facts.f_bfree));
  // A bitmap that showed everything in use would pass all the checks above, so nine tenths of the
  // free blocks must show as free.
  EXPECT_GT(free, static_cast<std::int64_t>(facts.f_bfree) * 9 / 10);
}

// Drive D: is a link to where the volume is mounted.
class Ext4VolumeByLink : public Ext4Volume {
 protected:
  void SetUp() override {
    mount(vault_test::root() + "/mounted");
    // The skip in mount() returned only to here, and the steps below need the mounted volume.
    if (IsSkipped()) return;
    ::rmdir(posixOf("", 'd').c_str());
    // A link cannot take a name that exists, so the folder is removed first, which works only
    // while it is empty. The link name is built by hand because posixOf would end it in a slash.
    ASSERT_EQ(::symlink((vault_test::root() + "/mounted").c_str(), (vault_test::root() + "/drives/d").c_str()), 0);
  }
};

TEST_F(Ext4VolumeByLink, FilesOfALinkedDriveMove) {
  const std::vector<std::string> files = fragmented({"a", "b"}, 48);
  const std::string bytes = readAll(files[0]);
  ASSERT_GT(vault_test::fiemapRuns(files[0]).size(), 1u);
  EXPECT_EQ(raisedText([] { Defragmenter::DefragmentFile("D:\\data\\a"); }), "");
  EXPECT_EQ(vault_test::fiemapRuns(files[0]).size(), 1u);
  // A single cluster is moved through the link as well, so both kinds of move have to find the
  // mounted volume behind the drive.
  EXPECT_EQ(raisedText([] { Defragmenter::FragmentFile("D:\\data\\a"); }), "");
  EXPECT_EQ(readAll(files[0]), bytes);
}

// Processes killed at random points of their moves: no donor is left in
// the folder, every file keeps its bytes, and the file system stays clean.
TEST_F(Ext4Volume, KillsDuringMovesLeaveNoDonorAndEveryByte) {
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<std::string> files = fragmented(names, 64);
  std::map<std::string, std::string> bytes;
  for (const std::string& f : files) bytes[f] = readAll(f);
  std::mt19937 random(5);
  for (int kill = 0; kill < 100; ++kill) {
    // The child moves the three files back and forth without end, so a kill can fall at any stage
    // of a move; it leaves the loop only by being killed.
    vault_test::ForkedChild mover([&](vault_test::ForkedChild&) {
      for (;;) {
        for (const std::string& name : names) {
          try {
            Defragmenter::FragmentFile("D:\\data\\" + name);
            Defragmenter::DefragmentFile("D:\\data\\" + name);
          } catch (const std::exception&) {
            // Refused moves do not matter here; what they leave does.
          }
        }
      }
      return 0;
    });
    // Waits between 500 and 15,499 microseconds, so that kills fall both early and late in the
    // child's work.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 15000));
    mover.kill();
    // -1 stands for a child that was killed; another value would mean that it ended by itself and
    // the round tested nothing.
    EXPECT_EQ(mover.wait(), -1);
    std::vector<std::string> present;
    filesUnder(posixOf("data", 'd'), present);
    // Checked after each kill, so that the message names the round that left a file behind.
    ASSERT_EQ(present.size(), files.size()) << "after kill " << kill << ", something was left: " << present.back();
  }
  // Compared before the check below, which unmounts the volume and takes the files away.
  for (const std::string& f : files) EXPECT_EQ(readAll(f), bytes[f]) << f;
  EXPECT_EQ(volume_->unmountAndCheck(), 0) << "e2fsck -fn";
}

}  // namespace
