// A synchronisation set saved through a task transaction, as a backup saves
// it, with every flush real: the set opened under the transaction (its
// working copies made) and one entry changed, then the save (both working
// copies written, flushed and named) and the commit (the working copies
// made durable, the log written and flushed, both renames, the log removed)
// timed together, for sets of 1 000 and 10 000 safesets. The reference does
// the same file work by hand: both files read, written to working copies
// that are flushed, a small log written and flushed with its folder, both
// copies renamed into place with a flush of the folder each, the log
// removed and its folder flushed. The save does more than that (it rereads
// and reconciles both files, keeps a copy of each while it replaces it and
// names each in its header: well over a dozen flushes), so the goal is at
// most 4 times the reference's time. The commit flushes the working copies
// no more: the save flushed them and their names.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "database/task_data_object.h"
#include "formats/synch_set.h"
#include "pool/task_transaction.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

bool dropAll(const DataObjects::TaskDataObject&) { return true; }

std::string directory(std::int64_t entries) { return "C:\\Bench\\Tx" + std::to_string(entries); }
std::string posix(std::int64_t entries, const std::string& name) {
  return vault_bench::temporaryRoot() + "/drives/c/Bench/Tx" + std::to_string(entries) + "/" + name;
}

// Both files of `entries` safesets, made once: each entry the model's, with
// its own number, previous number and location.
void prepare(std::int64_t entries) {
  if (::access(posix(entries, "synch.dat").c_str(), F_OK) == 0) return;
  ::mkdir(posix(entries, "").c_str(), 0755);
  const std::string where = directory(entries);
  VSynchSet::createNew(DataObjects::TaskDataObject(), where, false, DataObjects::ReplicationDirection(0));
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.Open(where);
  VSynchEntry model;
  model.flags = 0x1;
  model.peripheral = VSynchEntry::ONLINE;
  model.backuptime = isotime(2026, 5, 1, 10, 0, 0);
  for (std::uint32_t n = 1; n <= static_cast<std::uint32_t>(entries); ++n) {
    std::unique_ptr<VSynchEntry> entry(new VSynchEntry(model));
    entry->synchnum = n;
    entry->synchcmp = n - 1;
    entry->location = VFileName("C:\\Vault\\Customer\\Computer\\Task\\" + std::to_string(n));
    set.AddEntry(entry.release());
  }
  set.Close(true, &dropAll);
}

// A task whose transaction's log lies with the set, as a standalone one's.
DataObjects::TaskDataObject benchTask() {
  DataObjects::TaskDataObject task;
  task.name = "Bench";
  task.standalone = true;
  return task;
}

void BM_TransactedSave(benchmark::State& state) {
  prepare(state.range(0));
  const std::string where = directory(state.range(0));
  const DataObjects::TaskDataObject task = benchTask();
  for (auto _ : state) {
    Pool::TaskTransaction transaction(task, where);
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.setTaskTransaction(&transaction);
    set.Open(where);
    // A backup's change: its safeset's entry updated.
    VSynchEntry backedUp(*set.FindEntry(static_cast<std::uint32_t>(state.range(0))));
    ++backedUp.serialNumber;
    set.update(backedUp);
    const auto start = std::chrono::steady_clock::now();
    set.Close(true, &dropAll);
    transaction.commit();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TransactedSave)
    ->ArgsProduct({vault_bench::sizes({1000, 10000})})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written whole and flushed, or the run stops.
void writeFlushed(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
}

void flushFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

void BM_WriteLogRename(benchmark::State& state) {
  prepare(state.range(0));
  const std::string folder = posix(state.range(0), "");
  const std::string log = posix(state.range(0), "reference.log");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const char* name : {"synch.dat", "synch.mir"}) {
      writeFlushed(posix(state.range(0), std::string(name) + ".ref"), readAll(posix(state.range(0), name)));
    }
    writeFlushed(log, "RENAME synch.dat.ref synch.dat\nRENAME synch.mir.ref synch.mir\n");
    flushFolder(folder);
    for (const char* name : {"synch.dat", "synch.mir"}) {
      const std::string target = posix(state.range(0), std::string(name) + ".copy");
      if (::rename(posix(state.range(0), std::string(name) + ".ref").c_str(), target.c_str()) != 0) std::abort();
      flushFolder(folder);
    }
    ::unlink(log.c_str());
    flushFolder(folder);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteLogRename)
    ->ArgsProduct({vault_bench::sizes({1000, 10000})})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv,
                                    {{"BM_TransactedSave/1000/manual_time", "BM_WriteLogRename/1000/manual_time"},
                                     {"BM_TransactedSave/10000/manual_time", "BM_WriteLogRename/10000/manual_time"}});
}
