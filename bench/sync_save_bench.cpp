// How long a save of a synchronisation set holds the directory's lock: the
// reread of both files, the reconciliation, writing, flushing and moving
// both files into place, for sets of 10 000 and 100 000 safesets, alone and
// with a second process saving the same set in turn (so every save rereads
// what the other wrote). The reference reads both files and writes, flushes
// and renames the same bytes twice. Goal: at most twice the reference's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/synch_set.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

bool dropAll(const DataObjects::TaskDataObject&) { return true; }

std::string directory(std::int64_t entries, const char* kind) {
  return "C:\\Bench\\" + std::string(kind) + std::to_string(entries);
}

std::string posix(std::int64_t entries, const char* kind, const char* name) {
  return vault_bench::temporaryRoot() + "/drives/c/Bench/" + kind + std::to_string(entries) + "/" + name;
}

// Both files of `entries` safesets at the directory, made once.
void prepare(std::int64_t entries, const char* kind) {
  const std::string where = directory(entries, kind);
  if (::access(posix(entries, kind, "synch.dat").c_str(), F_OK) == 0) return;
  ::mkdir((vault_bench::temporaryRoot() + "/drives/c/Bench/" + kind + std::to_string(entries)).c_str(), 0755);
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  VSynchSet::createNew(DataObjects::TaskDataObject(), where, false, DataObjects::ReplicationDirection(0));
  set.Open(where);
  for (std::int64_t n = 1; n <= entries; ++n) {
    VSynchEntry* entry = new VSynchEntry;
    entry->synchnum = static_cast<std::uint32_t>(n);
    entry->synchcmp = static_cast<std::uint32_t>(n - 1);
    entry->flags = 0x1;
    entry->peripheral = VSynchEntry::ONLINE;
    entry->backuptime = isotime(2026, 5, 1, 10, 0, 0);
    entry->location = VFileName("C:\\Vault\\Customer\\Computer\\Task\\" + std::to_string(n));
    set.AddEntry(entry);
  }
  set.Close(true, &dropAll);
}

// Opens the set, changes one entry and times only the save.
double timedSave(const std::string& where) {
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(where);
  VSynchEntry changed(*set.FindEntry(1));
  changed.serialNumber += 1;
  set.update(changed);
  const auto start = std::chrono::steady_clock::now();
  set.Close(true, &dropAll);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SyncSave_Alone(benchmark::State& state) {
  prepare(state.range(0), "alone");
  for (auto _ : state) state.SetIterationTime(timedSave(directory(state.range(0), "alone")));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SyncSave_Alone)
    ->ArgsProduct({vault_bench::sizes({10000, 100000})})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A second process saves between two of ours, each time changing another
// entry, so each of our saves rereads files that are not its own.
void BM_SyncSave_InTurn(benchmark::State& state) {
  prepare(state.range(0), "turn");
  const std::string where = directory(state.range(0), "turn");
  int toChild[2];
  int toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    char c;
    while (::read(toChild[0], &c, 1) == 1 && c == 'g') {
      VSynchSet set(VSynchSet::ExcludePartialEntries, false);
      set.Open(where);
      VSynchEntry changed(*set.FindEntry(2));
      changed.serialNumber += 1;
      set.update(changed);
      set.Close(true, &dropAll);
      if (::write(toParent[1], &c, 1) != 1) break;
    }
    ::_exit(0);
  }
  char c = 'g';
  for (auto _ : state) {
    if (::write(toChild[1], &c, 1) != 1 || ::read(toParent[0], &c, 1) != 1) {
      state.SkipWithError("the other saver stopped");
      break;
    }
    state.SetIterationTime(timedSave(where));
  }
  c = 'q';
  if (::write(toChild[1], &c, 1) != 1) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SyncSave_InTurn)
    ->ArgsProduct({vault_bench::sizes({10000, 100000})})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::string readAll(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY);
  char buffer[64 << 10];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

void writeFlushRename(const std::string& path, const std::string& bytes) {
  const std::string fresh = path + ".ref";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fsync(fd);
  ::close(fd);
  ::rename(fresh.c_str(), (path + ".copy").c_str());
  const std::string folder = path.substr(0, path.rfind('/'));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dir);
  ::close(dir);
}

void BM_ReadWriteFlushRename(benchmark::State& state) {
  prepare(state.range(0), "alone");
  const std::string main = posix(state.range(0), "alone", "synch.dat");
  const std::string mirror = posix(state.range(0), "alone", "synch.mir");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string mainBytes = readAll(main);
    const std::string mirrorBytes = readAll(mirror);
    writeFlushRename(main, mainBytes);
    writeFlushRename(mirror, mirrorBytes);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadWriteFlushRename)
    ->ArgsProduct({vault_bench::sizes({10000, 100000})})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(
      argc, argv,
      {{"BM_SyncSave_Alone/10000/manual_time", "BM_ReadWriteFlushRename/10000/manual_time"},
       {"BM_SyncSave_Alone/100000/manual_time", "BM_ReadWriteFlushRename/100000/manual_time"},
       {"BM_SyncSave_InTurn/10000/manual_time", "BM_ReadWriteFlushRename/10000/manual_time"},
       {"BM_SyncSave_InTurn/100000/manual_time", "BM_ReadWriteFlushRename/100000/manual_time"}});
}
