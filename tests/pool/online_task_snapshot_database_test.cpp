// The online task snapshot and its cleaner over the vault database and the
// stand-in pool engine: cached synchronisation files held against writers
// in other processes, the lists of task, pool and archive files, what
// destruction deletes, and cached copies put back whole across kills and
// power loss.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/synch_set.h"
#include "platform/last_error.h"
#include "platform/power_loss.h"
#include "platform/process.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/online_task_snapshot.h"
#include "storage_io/file_services.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/pool/task_files_fixture.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/small_drive.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"

namespace {

using Pool::OnlineTaskSnapshot;
using Pool::OnlineTaskSnapshotCleaner;

using vault_test::existsAt;
using vault_test::posixOf;

// The parent folders are made first, since opening a stream creates the file but no folder. The
// stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before a caller reads it or starts a cleaner. Existing content is replaced, not added to.
void put(const std::string& windowsPath, const std::string& content) {
  const std::string posix = posixOf(windowsPath);
  vault_test::make_dirs(posix.substr(0, posix.rfind('/')));
  std::ofstream(posix, std::ios::binary | std::ios::trunc) << content;
}
std::string contentOf(const std::string& windowsPath) { return vault_test::file_contents(posixOf(windowsPath)); }

// Makes isCachedFile callable from the tests as a static function without a snapshot, and inherits
// the constructors so that a test builds it with the same arguments as its base.
class Snapshot : public OnlineTaskSnapshot {
 public:
  using OnlineTaskSnapshot::isCachedFile;
  using OnlineTaskSnapshot::OnlineTaskSnapshot;
};

// Builds the files and database rows that a snapshot collects, and reads back what it lists.
// Synchronisation files come from synchFiles, a pool with its rows from onlinePool, and loose task
// files are put into dirs by the tests. These have to be in place before the snapshot is taken.
class OnlineTaskSnapshotTest : public vault_test::TaskFilesTest {
 protected:
  void SetUp() override {
    TaskFilesTest::SetUp();
    // A skip raised in the base SetUp ends that function but not this one, so it has to be asked
    // for here before the task is used.
    if (IsSkipped()) return;
    dirs = TaskStorageDescriptor::getAllFileLocations(task);
  }
  // Writes a set of safeset 1, which is given no archive path, plus one safeset per number in
  // archives: {2, 3} adds entries pointing at C:\Arch\A2 and C:\Arch\A3. The archive files
  // themselves are not made, so a test decides which of them exist.
  void synchFiles(const std::vector<std::uint32_t>& archives, bool mirror = true) {
    std::vector<VSynchEntry> entries;
    std::unique_ptr<VSynchEntry> first(vault_test::newSynchEntry(1));
    entries.push_back(*first);
    for (std::uint32_t number : archives) {
      std::unique_ptr<VSynchEntry> entry(
          vault_test::newSynchEntry(number, 0, 0x040000, ("C:\\Arch\\A" + std::to_string(number)).c_str()));
      entries.push_back(*entry);
    }
    std::string directory = synchDirectory;
    // synchDirectory ends in a backslash, as the file names appended to it elsewhere need; the
    // writer is given the folder without it.
    directory.pop_back();
    vault_test::writeSynchFiles(directory, entries);
    // Both files are written first and the mirror is then removed, which leaves a main file
    // without its twin.
    if (!mirror) ::unlink(posixOf(synchDirectory + "synch.mir").c_str());
  }
  // Links a new pool to the fixture's task by rows in Pool and TaskPool, then writes one pool file
  // and an index that names it. The storage descriptor gives the folder, so the files lie where
  // the pool code itself looks. Returns the Windows path with a closing backslash, ready for a
  // file name.
  std::string onlinePool(const std::string& guid) {
    sql->exec("INSERT INTO Pool (PoolGUID) VALUES ($1)", {guid});
    sql->exec("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ($1, $2)", {guid, std::to_string(task.id)});
    DataObjects::PoolDataObject pool;
    pool.poolGuid = guid;
    std::string directory = Pool::OnlinePoolStorageDescriptor(pool, task).getPoolIndexLocation(0, 0);
    if (directory.back() != '\\') directory += '\\';
    const std::string posix = vault_test::madeDirectory(directory);
    drumlet::writePoolFile(posix + "/00000001.PF", {drumlet::makeBlock(1, "data")});
    drumlet::writeIndex(posix, drumlet::PoolIndex{task.guid, {"00000001.PF"}, {}});
    return directory;
  }
  // Takes a POSIX path, unlike put and contentOf. The list includes "." and "..", which do no harm
  // because callers search the names for a suffix. A folder that cannot be opened gives an empty
  // list, so a check that no name matches would pass on it.
  static std::vector<std::string> namesIn(const std::string& posixDirectory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(posixDirectory.c_str())) {
      while (dirent* entry = ::readdir(dir)) names.push_back(entry->d_name);
      ::closedir(dir);
    }
    return names;
  }
  // Starts again at the first file on every call, and leaves the snapshot's cursor at the end of
  // the file list.
  static std::vector<std::string> walk(OnlineTaskSnapshot& snapshot) {
    std::vector<std::string> files;
    std::string file;
    for (bool more = snapshot.getFirst(file); more; more = snapshot.getNext(file)) files.push_back(file);
    return files;
  }
  // Moves the cursor into the archive list, after which getNext no longer continues the file list.
  static std::vector<std::string> archives(OnlineTaskSnapshot& snapshot) {
    std::vector<std::string> files;
    std::string file;
    for (bool more = snapshot.getFirstArchive(file); more; more = snapshot.getNextArchive(file)) files.push_back(file);
    return files;
  }

  // The order matters to the tests: files of dirs[0] are expected in the snapshot's list before
  // those of dirs[1].
  std::vector<std::string> dirs;
};

TEST_F(OnlineTaskSnapshotTest, ListsCachedCopiesTaskFilesAndPoolFilesAndDeletesOnlyTheCopies) {
  synchFiles({2, 3, 4});
  put("C:\\Arch\\A2", "a");  // A2 and A2.S02 listed, A2.S03 missing stops before A2.S04
  put("C:\\Arch\\A2.S02", "b");
  put("C:\\Arch\\A2.S04", "c");
  put("C:\\Arch\\A4", "d");  // A3 is missing: nothing
  put(dirs[0] + "t.sec", "s");
  put(dirs[0] + "one.log", "l");
  put(dirs[1] + "two.log", "l");
  put(dirs[0] + "00000001.S01", "x");  // neither ".sec" nor log
  const std::string pool = onlinePool("{p1}");
  // The number in a copy's name is the id of the thread that takes the snapshot, so the expected
  // names have to be worked out on this same thread.
  const std::string suffix = ".vba-cached." + std::to_string(GetCurrentThreadId());
  const std::string main = synchDirectory + "synch.dat" + suffix, mirror = synchDirectory + "synch.mir" + suffix;
  {
    Snapshot snapshot(task, true);
    // The list is compared in order: the cached copies stand in for the live synchronisation
    // files, then come the ".sec" file, the logs folder by folder, and last the pool's index
    // before its pool file.
    EXPECT_EQ((std::vector<std::string>{main, mirror, dirs[0] + "t.sec", dirs[0] + "one.log", dirs[1] + "two.log",
                                        pool + "drumlet.idx", pool + "00000001.PF"}),
              walk(snapshot));
    EXPECT_EQ((std::vector<std::string>{"C:\\Arch\\A2", "C:\\Arch\\A2.S02", "C:\\Arch\\A4"}), archives(snapshot));
    std::string file;
    EXPECT_FALSE(snapshot.getNext(file));  // the cursor is in the archive list
    EXPECT_EQ(contentOf(synchDirectory + "synch.dat"), contentOf(main));

    // The copies are held against writers of every vault process.
    vault_test::ForkedChild writer([&](vault_test::ForkedChild&) {
      FileServices files;
      // The request shares both reading and writing, so a refusal comes from the handle the
      // snapshot holds and not from this side's own demands.
      FileServicesHandle handle =
          files.__CreateFile(main.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
      if (static_cast<void*>(handle) != INVALID_HANDLE_VALUE) return 1;
      // 32 is the Windows sharing violation. Exit code 1 tells that the file could be opened for
      // writing, 2 that it was refused for some other reason, such as a missing file.
      return GetLastError() == 32 ? 0 : 2;
    });
    EXPECT_EQ(0, writer.wait());
  }
  // The block above has ended, so the snapshot is destroyed by now: its copies are gone, while the
  // files it merely listed remain.
  EXPECT_FALSE(existsAt(main));
  EXPECT_FALSE(existsAt(mirror));
  for (const char* kept : {"t.sec", "one.log"}) EXPECT_TRUE(existsAt(dirs[0] + kept)) << kept;
  EXPECT_TRUE(existsAt(synchDirectory + "synch.dat"));
  // The pool engine has to see one snapshot and one release for the pool; a missing release would
  // show here as a shorter string.
  EXPECT_EQ("snapshot:0:{p1};snapshot:released:{p1};", vault_test::drumletCalls());
}

TEST_F(OnlineTaskSnapshotTest, AMissingMirrorGivesOneCopyAndNoPoolEndsAfterTheTaskFiles) {
  synchFiles({}, false);
  put(dirs[1] + "only.log", "l");
  Snapshot snapshot(task, false);
  // With false the constructor takes no snapshot, so the list stays empty until makeSnapshot is
  // called.
  EXPECT_TRUE(walk(snapshot).empty());
  snapshot.makeSnapshot();
  const std::string main = synchDirectory + "synch.dat.vba-cached." + std::to_string(GetCurrentThreadId());
  EXPECT_EQ((std::vector<std::string>{main, dirs[1] + "only.log"}), walk(snapshot));
  EXPECT_TRUE(archives(snapshot).empty());
}

// The table fixes the rule: the name has to end in ".vba-cached." and a number other than zero, in
// upper or lower case. ".vba-cached.5" counts although nothing precedes the suffix, while "a.1"
// has the number but not the suffix.
TEST(OnlineTaskSnapshotNames, CachedCopiesAreKnownByTheirSuffix) {
  const struct {
    const char* path;
    bool cached;
  } cases[] = {
      {"C:\\S\\synch.dat.vba-cached.2468", true},
      {"C:\\S\\SYNCH.DAT.VBA-CACHED.17", true},
      {"synch.dat.vba-cached.0", false},
      {"synch.dat.vba-cached.x", false},
      {"a.1", false},
      {".vba-cached.5", true},
      {"synch.dat.vba-bak", false},
      {"synch.dat", false},
      {"nodot", false},
      {"synch.dat.vba-cache.5", false},
  };
  for (const auto& each : cases) EXPECT_EQ(each.cached, Snapshot::isCachedFile(each.path)) << each.path;
}

// Gives the cleaner a live file and a cached copy with known content, on a drive held in memory.
// The texts are no readable synchronisation sets, so no journal number speaks for keeping the live
// file and the copy is expected to go back.
class SnapshotCleanerTest : public OnlineTaskSnapshotTest {
 protected:
  void SetUp() override {
    // Has to precede the base SetUp, which lays out the task's files on that drive.
    memoryDrive = vault_test::driveCInMemory();  // the power-loss layer cuts, never the disk
    OnlineTaskSnapshotTest::SetUp();
  }
  std::unique_ptr<vault_test::SmallDrive> memoryDrive;
  const std::string oldContent = "old synch content";
  // The two texts differ in wording and length (17 and 41 characters), so a half-written or mixed
  // file equals neither.
  const std::string newContent = "cached synch content, longer than the old";
  std::string live() const { return synchDirectory + "synch.dat"; }
  std::string cached() const { return synchDirectory + "synch.dat.vba-cached.77"; }
  // Also removes the backup, so that a check on ".vba-bak" cannot be met by one left from an
  // earlier round.
  void prepare() {
    put(live(), oldContent);
    put(cached(), newContent);
    ::unlink(posixOf(live() + ".vba-bak").c_str());
  }
};

TEST_F(SnapshotCleanerTest, PutsCachedCopiesBackKeepingTheLiveFile) {
  prepare();
  const std::string pool = onlinePool("{p1}");
  put(pool + "drumlet.idx.vba-cached.5", "cached index");
  put(synchDirectory + "sub\\synch.mir.vba-cached.9", "deep");
  // A link back up the tree is not followed.
  const std::string folder = vault_test::madeDirectory(synchDirectory);
  // The link can be made because the put above created "sub". Following it would lead from the
  // folder into itself without end.
  ASSERT_EQ(0, ::symlink(folder.c_str(), (folder + "/sub/loop").c_str()));
  { OnlineTaskSnapshotCleaner cleaner(task); }
  EXPECT_EQ(newContent, contentOf(live()));
  EXPECT_EQ(oldContent, contentOf(live() + ".vba-bak"));
  EXPECT_FALSE(existsAt(cached()));
  EXPECT_EQ("cached index", contentOf(pool + "drumlet.idx"));
  EXPECT_FALSE(existsAt(pool + "drumlet.idx.vba-cached.5"));
  EXPECT_EQ("deep", contentOf(synchDirectory + "sub\\synch.mir"));
  EXPECT_FALSE(existsAt(synchDirectory + "sub\\synch.mir.vba-bak"));  // nothing was live there
}

// A snapshot whose process died leaves its copies of the set (journal 1,
// safeset 1). What happened to the live files since decides the cleaner's
// work: a set saved since (a higher journal number) holds acknowledged
// safesets and stays; files changed otherwise, damaged or rewritten under
// the same journal number, get the snapshot's content back; a copy that is
// not whole counts as journal 0 and never replaces a whole live set.
TEST_F(SnapshotCleanerTest, ASetSavedSinceTheSnapshotStaysAndOtherChangesArePutBack) {
  // Adds safeset 2 through the real set class, so the journal number rises as in a normal save;
  // the kept set then reads {1, 2}.
  const auto saveSafeset2 = [&] {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(task, true);
    set.AddEntry(vault_test::newSynchEntry(2, 1));
    set.Close(true, [](const DataObjects::TaskDataObject&) { return true; });
  };
  const auto damageMain = [&] { put(synchDirectory + "synch.dat", "damaged"); };
  // Writes a readable set of safeset 3 under journal 1, the snapshot's own number. Being whole is
  // thus not enough to keep the live files: the result must be {1}, not {3}.
  const auto rewriteSameJournal = [&] {
    std::unique_ptr<VSynchEntry> entry(vault_test::newSynchEntry(3));
    std::string directory = synchDirectory;
    directory.pop_back();
    vault_test::writeSynchFiles(directory, {*entry}, 1);
  };
  const std::string folder = vault_test::madeDirectory(synchDirectory);
  const std::string suffix = ".vba-cached.";
  // Cuts the copies to 600 bytes, less than the few kilobytes of a whole file, and leaves the live
  // files alone. They are found by suffix because their names carry the thread id of the child
  // that made them.
  const auto cutCopies = [&] {
    for (const std::string& name : namesIn(folder)) {
      if (name.find(suffix) != std::string::npos) {
        ASSERT_EQ(0, ::truncate((folder + "/" + name).c_str(), 600));
      }
    }
  };
  const struct {
    const char* change;
    std::function<void()> make;
    bool kept;  // the live files stay; otherwise the snapshot's come back
    std::vector<std::uint32_t> safesets;
  } cases[] = {
      {"saved since", saveSafeset2, true, {1, 2}},
      {"main damaged", damageMain, false, {1}},
      {"rewritten, same journal", rewriteSameJournal, false, {1}},
      {"copies cut short", cutCopies, true, {1}},
  };
  for (const auto& c : cases) {
    synchFiles({});
    // A case that puts the copies back leaves a backup. Without this removal, the one from
    // "rewritten, same journal" would fail "copies cut short", which expects none.
    for (const char* name : {"synch.dat.vba-bak", "synch.mir.vba-bak"})
      ::unlink(posixOf(synchDirectory + name).c_str());
    const std::string snapshotTime = contentOf(synchDirectory + "synch.dat");
    vault_test::ForkedChild snapshotter([&](vault_test::ForkedChild& self) {
      Snapshot snapshot(task, true);
      self.ready_and_wait();
      return 0;
    });
    ASSERT_TRUE(snapshotter.await_ready()) << c.change;
    // The kill ends the child before the snapshot's destructor can run, which is what leaves the
    // copies behind.
    snapshotter.kill();
    EXPECT_EQ(-1, snapshotter.wait());

    c.make();
    // Read after the change and before the cleaner, so it serves both outcomes: what must stay, or
    // what must turn up in the backup.
    const std::string changed[] = {contentOf(synchDirectory + "synch.dat"), contentOf(synchDirectory + "synch.mir")};
    { OnlineTaskSnapshotCleaner cleaner(task); }

    // Copies that were refused have to disappear as well, not just those moved into place.
    for (const std::string& name : namesIn(folder))
      EXPECT_EQ(std::string::npos, name.find(suffix)) << c.change << ": " << name;
    // Compared as flags: the files are a few kilobytes of binary.
    if (c.kept) {
      EXPECT_TRUE(changed[0] == contentOf(synchDirectory + "synch.dat")) << c.change;
      EXPECT_TRUE(changed[1] == contentOf(synchDirectory + "synch.mir")) << c.change;
      EXPECT_FALSE(existsAt(synchDirectory + "synch.dat.vba-bak")) << c.change;
    } else {
      EXPECT_TRUE(snapshotTime == contentOf(synchDirectory + "synch.dat")) << c.change;
      EXPECT_TRUE(changed[0] == contentOf(synchDirectory + "synch.dat.vba-bak")) << c.change;
    }
    // Opening the result as a set shows that it can still be read, beyond its bytes being equal.
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(task, false);
    std::vector<std::uint32_t> safesets;
    for (const auto& numbered : set) safesets.push_back(numbered.first);
    EXPECT_EQ(c.safesets, safesets) << c.change;
  }
}

// A cleaner in another process cut off at each step, as a kill (the
// changes so far stay) and as a power loss (what was not flushed goes):
// "synch.dat" is whole, old or new, and a cleaner run again finishes the
// work and leaves no temporary behind.
TEST_F(SnapshotCleanerTest, ACleanerCutAtAnyStepLeavesAWholeFileAndARunAgainFinishes) {
  const std::string folder = vault_test::madeDirectory(synchDirectory);
  for (const bool powerLoss : {false, true}) {
    int steps = 0;
    // Each round lets the cleaner make one more change before the cut, starting from none. The
    // limit of 60 ends the loop should the cleaner never finish.
    for (; steps < 60; ++steps) {
      prepare();
      const DataObjects::TaskDataObject cut = task;
      vault_test::ForkedChild cleaner([&](vault_test::ForkedChild&) {
        platform::power_loss::start(steps);
        { OnlineTaskSnapshotCleaner first(cut); }
        // Fewer steps taken than allowed means the cut was never reached. A cleaner of 6 steps
        // still counts as cut at 6, since 6 < 6 is false, and as finished at 7.
        const bool finished = platform::power_loss::steps_taken() < steps;
        if (powerLoss) {
          platform::power_loss::cut();
        } else {
          platform::power_loss::reset();
        }
        return finished ? 0 : 1;
      });
      const int finished = cleaner.wait() == 0;
      const std::string trace = std::to_string(steps) + (powerLoss ? " power loss" : " kill");
      // Read before the second cleaner runs, which would otherwise hide a damaged file.
      const std::string after = contentOf(live());
      EXPECT_TRUE(after == oldContent || after == newContent) << trace << ": " << after;
      { OnlineTaskSnapshotCleaner again(task); }
      EXPECT_EQ(newContent, contentOf(live())) << trace;
      EXPECT_FALSE(existsAt(cached())) << trace;
      // Guards the case where the first run had already put the new content in place: a second run
      // that backed up the live file again would replace the old content with the new.
      EXPECT_EQ(oldContent, contentOf(live() + ".vba-bak")) << trace;
      for (const std::string& name : namesIn(folder)) EXPECT_EQ(std::string::npos, name.find(".tmp.")) << trace;
      // Leaves the loop after the checks, so the uncut run is checked too.
      if (finished) break;
    }
    // The loop ends one above the number of changes made, so more than 4 means at least four cuts
    // fell within the cleaner's work. Without this, a cleaner that did nothing countable would
    // pass with hardly a cut tried.
    EXPECT_LT(4, steps) << "the cleaner made its changes in so few steps";
    EXPECT_GT(60, steps) << "the cleaner never finished";
  }
}

}  // namespace
