// A task transaction beside the raw work it stands for: recording ten
// 64 MiB working copies (each file's CRC) and committing them (the log
// written and flushed with its folder, ten renames made durable, the log
// removed), against zlib crc32 over the same bytes plus the same ten
// renames, each followed by a flush of the folder. Goal: at least 0.9 times
// the reference's throughput.
//
// A commit of working copies their writer left unflushed (four of 1 MiB,
// as an engine leaves its own), alone and while another process keeps
// 1 GiB of its own data unflushed in another folder of the same file
// system (64 MiB in smoke mode), rewriting it over and over, as another
// task's backup does. A commit flushes what its log names and what changed
// beside its copies, so the other writer's data is not its to wait for.
// Goal: the median commit beside the writer at most 10 times the median
// commit alone.
//
// The same commit in a folder that also holds 10,000 files unchanged since
// well before the transaction began (100 in smoke mode): each is looked at
// once, none is flushed, shown beside the commit alone. Goal: at most 1.10
// times the same benchmark built on the code before, run alternately with
// it on a quiet ext4 volume. The same commit through a FUSE view (bindfs)
// of the same folder, where stamps may come from another clock and only a
// file's own flush counts: the unchanged files are told apart by the
// file system's own stamps (a marker's), so still none is flushed. Goal:
// within 10 times the commit on the ext4 below. Needs root and bindfs; not
// run in smoke mode.
//
// The same commit in a folder where 10,000 files (100 in smoke mode) were
// just written and flushed, as a join leaves what it placed, the
// transaction begun right after the last: beside the same commit begun 3 s
// later. What was written before the start is not the commit's to flush.
// Goal: at most 3 times the commit after the pause.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "pool/task_transaction.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"
#include "tests/support/bindfs_view.h"

namespace {

constexpr int kFiles = 10;
const std::size_t kSize = vault_bench::fullOrSmoke<std::size_t>(64u << 20, 1u << 20);
constexpr std::size_t kPiece = 64u << 10;

std::string folder() { return vault_bench::temporaryRoot() + "/drives/c/Bench"; }
// The folders of the unflushed copies' commits, by name below C:\Bench.
std::string copiesFolder(const std::string& name) {
  const std::string made = folder() + "/" + name;
  ::mkdir(made.c_str(), 0755);
  return made;
}
std::string posix(const std::string& name) { return folder() + "/" + name; }
std::string windows(const std::string& name) { return "C:\\Bench\\" + name; }
std::string working(int i) { return "f" + std::to_string(i) + ".work"; }
std::string original(int i) { return "f" + std::to_string(i); }

// The working copies, made once; each iteration's renames are undone
// outside the timing.
void makeFiles() {
  static const bool made = [] {
    std::vector<char> piece(kPiece);
    for (int i = 0; i < kFiles; ++i) {
      for (std::size_t b = 0; b < kPiece; ++b) piece[b] = static_cast<char>((b * 131 + i) % 251);
      const int fd = ::open(posix(working(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      for (std::size_t done = 0; done < kSize; done += kPiece) {
        if (::write(fd, piece.data(), kPiece) != static_cast<ssize_t>(kPiece)) std::abort();
      }
      ::fsync(fd);
      ::close(fd);
    }
    return true;
  }();
  (void)made;
}

void undoRenames() {
  for (int i = 0; i < kFiles; ++i) {
    if (::rename(posix(original(i)).c_str(), posix(working(i)).c_str()) != 0) std::abort();
  }
}

void syncFolder() {
  const int fd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY);
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

void BM_Transaction_RecordCommit(benchmark::State& state) {
  makeFiles();
  DataObjects::TaskDataObject task;
  task.name = "Bench";
  task.standalone = true;
  for (auto _ : state) {
    Pool::TaskTransaction transaction(task, "C:\\Bench");
    for (int i = 0; i < kFiles; ++i) transaction.recordRename(windows(working(i)), windows(original(i)));
    transaction.commit();
    state.PauseTiming();
    undoRenames();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kSize);
}
BENCHMARK(BM_Transaction_RecordCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Transaction_Crc32Renames(benchmark::State& state) {
  makeFiles();
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      const int fd = ::open(posix(working(i)).c_str(), O_RDONLY);
      uLong crc = 0;
      ssize_t n = 0;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
      }
      ::close(fd);
      benchmark::DoNotOptimize(crc);
    }
    for (int i = 0; i < kFiles; ++i) {
      if (::rename(posix(working(i)).c_str(), posix(original(i)).c_str()) != 0) std::abort();
      syncFolder();
    }
    state.PauseTiming();
    undoRenames();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kSize);
}
BENCHMARK(BM_Transaction_Crc32Renames)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kCopies = 4;
constexpr std::size_t kCopySize = 1u << 20;
const std::size_t kDirty = vault_bench::fullOrSmoke<std::size_t>(std::size_t(1) << 30, 64u << 20);
// Commits a repetition: a fixed count, so that each repetition of the
// writer's benchmark starts its own writer once.
const int kCommits = vault_bench::fullOrSmoke(10, 1);
std::string commitRun(const std::string& name) {
  return name + "/iterations:" + std::to_string(kCommits) + "/manual_time";
}

std::string copy(int i) { return "c" + std::to_string(i) + ".work"; }
std::string copied(int i) { return "c" + std::to_string(i); }

// The drive the copies' commits are made on, C: (the temporary root's
// file system) or a view of it, by its letter.
std::string drivePath(char drive) { return vault_bench::temporaryRoot() + "/drives/" + drive; }

// The copies written and closed in `where` on `drive`, never flushed.
void writeUnflushedCopies(const std::string& where, char drive = 'c') {
  const std::vector<char> bytes(kCopySize, 'c');
  copiesFolder(where);
  for (int i = 0; i < kCopies; ++i) {
    const std::string path = drivePath(drive) + "/Bench/" + where + "/" + copy(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
  }
}

// Another process keeping kDirty bytes of its own unflushed beside the
// copies: it rewrites its file over and over until its pipe closes, for two
// minutes at most, and removes it unflushed when it ends.
class DirtyWriter {
 public:
  DirtyWriter() {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) std::abort();
    child_ = ::fork();
    if (child_ < 0) std::abort();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      run(ready[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char written = 0;
    if (::read(ready[0], &written, 1) != 1) std::abort();
    ::close(ready[0]);
  }
  ~DirtyWriter() {
    ::close(stop_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  DirtyWriter(const DirtyWriter&) = delete;
  DirtyWriter& operator=(const DirtyWriter&) = delete;

 private:
  [[noreturn]] static void run(int ready, int stop) {
    const std::string path = copiesFolder("Other") + "/dirty." + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::vector<char> piece(1u << 20, 'd');
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int round = 0; fd >= 0 && std::chrono::steady_clock::now() < end; ++round) {
      for (std::size_t at = 0; at < kDirty; at += piece.size()) {
        if (::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)) < 0) break;
      }
      if (round == 0 && ::write(ready, "w", 1) != 1) break;
      pollfd closed{stop, POLLIN, 0};
      if (::poll(&closed, 1, 0) != 0) break;
    }
    ::unlink(path.c_str());
    ::_exit(0);
  }

  pid_t child_ = -1;
  int stop_ = -1;
};

// Each iteration times one commit of the unflushed copies in `where` on
// `drive`; `before` runs first, untimed.
void commitUnflushedCopies(benchmark::State& state, const std::string& where, char drive = 'c',
                           void (*before)() = nullptr) {
  DataObjects::TaskDataObject task;
  task.name = "Bench";
  task.standalone = true;
  const std::string windows = std::string(1, static_cast<char>(drive - 'a' + 'A')) + ":\\Bench\\" + where;
  for (auto _ : state) {
    if (before) before();
    writeUnflushedCopies(where, drive);
    Pool::TaskTransaction transaction(task, windows);
    for (int i = 0; i < kCopies; ++i) {
      transaction.recordRename(windows + "\\" + copy(i), windows + "\\" + copied(i));
    }
    const auto start = std::chrono::steady_clock::now();
    transaction.commit();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_Commit_UnflushedCopies(benchmark::State& state) { commitUnflushedCopies(state, "Alone"); }
BENCHMARK(BM_Commit_UnflushedCopies)->Iterations(kCommits)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Commit_UnflushedCopiesBesideAWriter(benchmark::State& state) {
  DirtyWriter writer;
  commitUnflushedCopies(state, "Alone");
}
BENCHMARK(BM_Commit_UnflushedCopiesBesideAWriter)->Iterations(kCommits)->UseManualTime()->Unit(benchmark::kMillisecond);

const int kUnchanged = vault_bench::fullOrSmoke(10000, 100);

// The unchanged files beside the copies, made and flushed once, well
// before any transaction of the benchmark begins.
void makeUnchangedFiles() {
  static const bool made = [] {
    const std::string where = copiesFolder("Crowded");
    for (int i = 0; i < kUnchanged; ++i) {
      const int fd = ::open((where + "/u" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, "unchanged", 9) != 9) std::abort();
      ::close(fd);
    }
    ::sync();
    // Past the margin a commit allows for coarse stamps: the start rounded
    // down to the second, less 2 s (smoke mode, whose figures mean
    // nothing, does not wait).
    ::sleep(vault_bench::fullOrSmoke(3u, 0u));
    return true;
  }();
  (void)made;
}

void BM_Commit_UnflushedCopiesBesideUnchangedFiles(benchmark::State& state) {
  makeUnchangedFiles();
  commitUnflushedCopies(state, "Crowded");
}
BENCHMARK(BM_Commit_UnflushedCopiesBesideUnchangedFiles)
    ->Iterations(kCommits)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same through a bindfs view of C:\Bench as the drive F:, mounted for
// the run; registered in main where one can be had.
void BM_Commit_UnflushedCopiesBesideUnchangedFilesOnFuse(benchmark::State& state) {
  makeUnchangedFiles();
  std::filesystem::create_directories(drivePath('f'));
  vault_test::BindfsView view(vault_bench::temporaryRoot() + "/drives/c/Bench", drivePath('f') + "/Bench");
  if (!view.mounted()) {
    state.SkipWithError(("no bindfs view: " + view.reason()).c_str());
    return;
  }
  commitUnflushedCopies(state, "Crowded", 'f');
}

const int kBulk = vault_bench::fullOrSmoke(10000, 100);
const int kBulkCommits = vault_bench::fullOrSmoke(5, 1);
std::string bulkRun(const std::string& name) {
  return name + "/iterations:" + std::to_string(kBulkCommits) + "/manual_time";
}

// kBulk files of 4 KiB written afresh beside the copies and flushed (the
// file system's one flush), those of the round before removed first.
void writeBulk() {
  const std::string where = copiesFolder("Bulk");
  const std::string block(4096, 'b');
  for (int i = 0; i < kBulk; ++i) ::unlink((where + "/b" + std::to_string(i)).c_str());
  for (int i = 0; i < kBulk; ++i) {
    const int fd = ::open((where + "/b" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    ::close(fd);
  }
  const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::syncfs(fd) != 0) std::abort();
  ::close(fd);
}

void BM_Commit_RightAfterABulkWrite(benchmark::State& state) { commitUnflushedCopies(state, "Bulk", 'c', &writeBulk); }
BENCHMARK(BM_Commit_RightAfterABulkWrite)->Iterations(kBulkCommits)->UseManualTime()->Unit(benchmark::kMillisecond);

// Past the margin the code before allowed for coarse stamps (smoke mode,
// whose figures mean nothing, does not wait).
void BM_Commit_AfterABulkWriteAndAPause(benchmark::State& state) {
  commitUnflushedCopies(state, "Bulk", 'c', [] {
    writeBulk();
    ::sleep(vault_bench::fullOrSmoke(3u, 0u));
  });
}
BENCHMARK(BM_Commit_AfterABulkWriteAndAPause)
    ->Iterations(kBulkCommits)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A view needs root and mounts a FUSE file system: left out of smoke
  // runs, which must run anywhere within seconds.
  if (!vault_bench::smoke() && ::geteuid() == 0) {
    benchmark::RegisterBenchmark("BM_Commit_UnflushedCopiesBesideUnchangedFilesOnFuse",
                                 &BM_Commit_UnflushedCopiesBesideUnchangedFilesOnFuse)
        ->Iterations(kCommits)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return vault_bench::runWithRatios(
      argc, argv, {{"BM_Transaction_RecordCommit/real_time", "BM_Transaction_Crc32Renames/real_time"}},
      {{commitRun("BM_Commit_UnflushedCopiesBesideAWriter"), commitRun("BM_Commit_UnflushedCopies")},
       {commitRun("BM_Commit_UnflushedCopiesBesideUnchangedFiles"), commitRun("BM_Commit_UnflushedCopies")},
       {commitRun("BM_Commit_UnflushedCopiesBesideUnchangedFilesOnFuse"),
        commitRun("BM_Commit_UnflushedCopiesBesideUnchangedFiles")},
       {bulkRun("BM_Commit_RightAfterABulkWrite"), bulkRun("BM_Commit_AfterABulkWriteAndAPause")}});
}
