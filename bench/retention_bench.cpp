// Deciding the expired safesets of a task (prepareExpiredEntries over a
// loaded synchronisation set of 10^4 and 10^5 entries) beside copying the
// same entries out of the set and sorting them by safeset number. Goal: at
// most three times the reference's time at both sizes, so that no rule
// grows faster than n log n.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "formats/record_container.h"
#include "formats/sync_entry_record.h"
#include "formats/synch_set.h"
#include "jobs/retention_processor.h"
#include "platform/coding.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

// Full backups every tenth, incrementals on the one before, four retention
// classes, a few in the work area or marked for deletion.
boost::shared_ptr<VSynchSet> loadedSet(std::uint32_t count) {
  static std::map<std::uint32_t, boost::shared_ptr<VSynchSet>> sets;
  boost::shared_ptr<VSynchSet>& set = sets[count];
  if (set) return set;
  vault_bench::temporaryRoot();
  const std::string directory = "C:\\Bench" + std::to_string(count);
  for (const char* name : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    RecordContainer<SyncEntryRecord> file;
    file.open((directory + "\\" + name).c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    OutputRecordContainerIterator<SyncEntryRecord> out(file);
    VSynchEntry entry;
    entry.active = true;
    for (std::uint32_t n = 1; n <= count; ++n) {
      entry.synchnum = n;
      entry.synchcmp = n % 10 == 1 ? 0 : n - 1;
      entry.flags = n % 10 == 1 ? 0x1 : 0x2;
      entry.SetRetentionID(n % 4);
      entry.peripheral = n % 97 == 0 ? 0x2010000 : (n % 89 == 0 ? 0x080000 : VSynchEntry::ONLINE);
      entry.backuptime = isotime(2020, 1, 1, 0, 0, 0);
      dat_addsecs(&entry.backuptime, n * 600);
      const std::uint32_t retention[6] = {0, 30, 90, 0, 0, 0};
      std::copy(retention, retention + 6, entry.retopt);
      entry.location = VFileName("C:\\Vault\\Customer\\Computer\\Task\\" + std::to_string(n));
      *out++ = entry;
    }
    file.header().setTaskIdentification("nullptr");
    coding::put_le32(file.header().taskArea + 40, 1);
    file.commit(true, name);
    file.close(true);
  }
  set = boost::make_shared<VSynchSet>();
  set->Open(directory);
  return set;
}

void BM_Retention_Prepare(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  boost::shared_ptr<VSynchSet> set = loadedSet(count);
  RetentionProcessor processor(RetentionProcessor::onlineTest(), isotime(2022, 1, 1, 0, 0, 0));
  for (auto _ : state) {
    if (!processor.prepareExpiredEntries(set, false)) state.SkipWithError("preparation failed");
    benchmark::DoNotOptimize(processor.getExpiredEntryCount());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_Retention_Prepare)->ArgsProduct({vault_bench::sizes({10000, 100000})})->Unit(benchmark::kMillisecond);

void BM_Retention_CopyAndSort(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  boost::shared_ptr<VSynchSet> set = loadedSet(count);
  for (auto _ : state) {
    std::vector<VSynchEntry> entries;
    entries.reserve(set->NumEntries());
    for (const auto& item : *set) entries.push_back(*item.second);
    std::sort(entries.begin(), entries.end(),
              [](const VSynchEntry& a, const VSynchEntry& b) { return a.synchnum < b.synchnum; });
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_Retention_CopyAndSort)->ArgsProduct({vault_bench::sizes({10000, 100000})})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv,
                                    {{"BM_Retention_Prepare/10000", "BM_Retention_CopyAndSort/10000"},
                                     {"BM_Retention_Prepare/100000", "BM_Retention_CopyAndSort/100000"}});
}
