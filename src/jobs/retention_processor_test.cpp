/*
 * Builds small lists of synch entries, writes them out as synch files, opens them through
 * VSynchSet and checks which safesets a RetentionProcessor reports as expired. The usual path is
 * entry(), openSet(), prepareExpiredEntries(), then getExpiredEntry() until it returns null. The
 * fixture supplies the task, an in-memory task database and a stub job submitter. Early tests pin
 * single rules with hand-worked dates and counts; the last one draws random sets and compares the
 * processor with restated(), a second formulation of the same rules.
 */
#include "jobs/retention_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "formats/synch_set.h"
#include "foundation/settings.h"
#include "jobs/job_submission.h"
#include "tests/support/log_lines.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/synch_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

using vault_test::MemoryTaskDatabase;
using Numbers = std::vector<std::uint32_t>;

// The path as the code under test sees it; on disk it is drives/c/Sync/T below vault_test::root(),
// which SetUp creates.
const char kDir[] = "C:\\Sync\\T";
// Storage class bits sit in bits 16 to 23 of the peripheral value and can be combined: 0x090000 is
// online plus work area. kReplicated and kMarked lie above that byte, so adding them leaves the
// class unchanged.
constexpr std::uint32_t kOnline = 0x010000;
constexpr std::uint32_t kOffline = 0x040000;
constexpr std::uint32_t kWorkArea = 0x080000;
constexpr std::uint32_t kReplicated = 0x1000000;
constexpr std::uint32_t kMarked = 0x2000000;
constexpr std::uint32_t kFull = 0x1;
constexpr std::uint32_t kIncremental = 0x2;

// Members follow the order of retopt[1] to retopt[5], so a braced list such as {1, 30, 0, 5} reads
// as gens, days, nrGens, nrDays and leaves ofDays at 0. The defaults keep one generation and no
// days.
struct Retention {
  std::uint32_t gens = 1;
  std::uint32_t days = 0;
  std::uint32_t nrGens = 0;
  std::uint32_t nrDays = 0;
  std::uint32_t ofDays = 0;
};

// Marks such as kReplicated and kMarked go into peripheral, not into flags, which takes kFull or
// kIncremental. A compare of 0 means the entry builds on no other.
VSynchEntry entry(std::uint32_t number, std::uint32_t compare, std::uint32_t flags, const isotime& time,
                  std::uint32_t peripheral = kOnline, Retention retention = Retention(), unsigned retentionId = 0) {
  VSynchEntry e;
  e.active = true;
  e.synchnum = number;
  e.synchcmp = compare;
  e.flags = flags;
  e.SetRetentionID(retentionId);
  e.backuptime = time;
  e.peripheral = peripheral;
  // The location ends in the safeset number; the trace test relies on this when it looks for
  // C:\Vault\T\5.
  e.location = VFileName("C:\\Vault\\T\\" + std::to_string(number));
  // Slot 0 of retopt repeats the safeset number and the retention values fill slots 1 to 5, the
  // slots restated() reads back by index.
  const std::uint32_t values[6] = {number,           retention.gens,   retention.days,
                                   retention.nrGens, retention.nrDays, retention.ofDays};
  std::copy(values, values + 6, e.retopt);
  return e;
}

// All backups fall in May 2026, a month of 31 days, so 1 May plus 30 days is day(31) and longer
// sums run into June.
isotime day(int d, int hour = 10, int minute = 0, int second = 0) { return isotime(2026, 5, d, hour, minute, second); }

void writeSynchFiles(const std::vector<VSynchEntry>& entries) { vault_test::writeSynchFiles(kDir, entries); }

class RetentionProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
    MemoryTaskDatabase::clear();
    MemoryTaskDatabase::install();
    task.id = 17;
    task.name = "Daily";
    task.standalone = true;
    task.synchLocation = std::string(kDir) + "\\";
    MemoryTaskDatabase::tasks()[17] = task;
    // With this stub in place no test starts a real job. The submitter it replaces is kept for
    // TearDown to put back, as the setting outlives a single test.
    saved = setJobSubmitter([](const char*, const char*, SubmitPriority, int, const char* const*) { return 1; });
  }
  void TearDown() override {
    setJobSubmitter(saved);
    MemoryTaskDatabase::remove();
  }

  // Rewrites the files in kDir on each call, so a set opened earlier in the same test no longer
  // matches what is on disk, though its loaded entries remain usable.
  boost::shared_ptr<VSynchSet> openSet(const std::vector<VSynchEntry>& entries) {
    writeSynchFiles(entries);
    auto set = boost::make_shared<VSynchSet>();
    set->Open(kDir, task, false);
    return set;
  }

  // The safeset numbers handed out, in order, until null.
  static Numbers drain(RetentionProcessor& processor) {
    // Moves the cursor of the caller's own processor, which is taken by reference: a second drain
    // of the same processor gives an empty list.
    Numbers out;
    while (VSynchEntry* e = processor.getExpiredEntry()) out.push_back(e->synchnum);
    return out;
  }

  // Takes the processor by value, so a test can configure one and the run leaves it unprepared.
  // The satellite argument is only the hint given to prepareExpiredEntries(); SetIsSatellite()
  // overrides it.
  Numbers expired(const std::vector<VSynchEntry>& entries, RetentionProcessor processor, bool satellite = false) {
    EXPECT_TRUE(processor.prepareExpiredEntries(openSet(entries), satellite));
    // Read before draining, because the count is down to 0 once the entries have been handed out.
    const int count = processor.getExpiredEntryCount();
    Numbers out = drain(processor);
    EXPECT_EQ(static_cast<int>(out.size()), count);
    return out;
  }

  // Runs the call with standard output captured. GoogleTest allows one such capture at a time, so
  // calls of logged() must not be nested. An ASSERT inside the lambda leaves only the lambda, not
  // the test.
  template <typename Call>
  static std::string logged(Call call) {
    testing::internal::CaptureStdout();
    call();
    return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  }
  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice
    // in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  DataObjects::TaskDataObject task;
  JobSubmitter saved;
};

// In seconds, 49,711 days is 4,295,030,400, just above 2^32; cut to 32 bits it would be 63,104
// seconds, under a day, and entry 1 would wrongly expire. In the last row 0xFFFFFFFF + 1 + 1 would
// wrap to 1 day. With the total flag, 30 + 5 days from 1 May 10:00 end on 5 June 10:00, and one
// second later the entry is expired.
TEST_F(RetentionProcessorTest, DaysBoundaryAndLongPeriods) {
  struct Row {
    Retention retention;
    bool total;
    isotime reference;
    Numbers expected;
  } rows[] = {
      // Backed up 1 May 10:00, kept 30 days: 31 May 10:00 is still inside.
      {{1, 30}, false, day(31), {}},
      {{1, 30}, false, day(31, 10, 0, 1), {1}},
      // The other periods count only with the total flag.
      {{1, 30, 0, 5}, false, day(31, 10, 0, 1), {1}},
      {{1, 30, 0, 5}, true, day(31, 10, 0, 1), {}},
      {{1, 30, 0, 5}, true, isotime(2026, 6, 5, 10, 0, 1), {1}},
      // 99,999 and 49,711 days do not wrap into a short period.
      {{1, 99999}, false, isotime(2290, 1, 1, 0, 0, 0), {}},
      {{1, 49711}, false, isotime(2026, 6, 1, 0, 0, 0), {}},
      // Periods summed without wrapping.
      {{1, 0xFFFFFFFFu, 0, 1, 1}, true, isotime(2100, 1, 1, 0, 0, 0), {}},
  };
  // The row must be bound by reference: the trace below derives its index from the row's address
  // within the array.
  for (const Row& row : rows) {
    SCOPED_TRACE(&row - rows);
    // Each row keeps one generation, and entry 2 is the newest, so it stays whatever the days say.
    // Only entry 1 can show the effect of the days.
    const std::vector<VSynchEntry> entries{entry(1, 0, kFull, day(1), kOnline, row.retention),
                                           entry(2, 0, kFull, day(2), kOnline, row.retention)};
    EXPECT_EQ(expired(entries, RetentionProcessor(RetentionProcessor::onlineTest(), row.reference, row.total)),
              row.expected);
  }
}

// The days are 0 and the reference lies in 2027, so the days never hold an entry back and the
// generation count alone decides. With gens 2, entry 3 has no newer entry in its class, entry 2
// has one and entry 1 has two, so only 1 expires.
TEST_F(RetentionProcessorTest, GenerationsPerClass) {
  const isotime later(2027, 1, 1, 0, 0, 0);
  struct Row {
    std::uint32_t gens;
    RetentionProcessor::StorageClassTest test;
    std::uint32_t peripheral;
    Numbers expected;
  } rows[] = {
      {0, RetentionProcessor::onlineTest(), kOnline, {1, 2}},
      {0xFFFFFFFFu, RetentionProcessor::onlineTest(), kOnline, {1, 2}},  // -1 keeps one too
      {2, RetentionProcessor::onlineTest(), kOnline, {1}},
      {3, RetentionProcessor::onlineTest(), kOnline, {}},
      {5, RetentionProcessor::offlineTest(), kOffline, {1, 2, 3}},  // offline keeps none: days decide
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(&row - rows);
    std::vector<VSynchEntry> entries;
    for (std::uint32_t n = 1; n <= 3; ++n) entries.push_back(entry(n, 0, kFull, day(n), row.peripheral, {row.gens}));
    // A class of its own, kept by its newest values.
    entries.push_back(entry(4, 0, kFull, day(4), row.peripheral, {1}, 5));
    Numbers expected = row.expected;
    // Offline entries get no generation kept, so even the newest and only entry of a class expires
    // once its days are over.
    if (row.test == RetentionProcessor::offlineTest()) expected.push_back(4);
    EXPECT_EQ(expired(entries, RetentionProcessor(row.test, later)), expected);
  }
}

// With one generation and no days, an older entry would expire by both measures long before 2027.
// What holds it back here is being a parent or lying in the work area. In the first case 2 expires
// itself and yet still keeps 1, since being expired does not end its claim on its parent.
TEST_F(RetentionProcessorTest, ParentsWorkAreaAndMarkedForDeletion) {
  const isotime later(2027, 1, 1, 0, 0, 0);
  // 2 is an incremental on 1: 1 stays though expired. 3, a full backup on
  // 2, keeps nothing.
  EXPECT_EQ(expired({entry(1, 0, kFull, day(1)), entry(2, 1, kIncremental, day(2)), entry(3, 2, kFull, day(3))},
                    RetentionProcessor(RetentionProcessor::onlineTest(), later)),
            (Numbers{2}));
  // In the work area the full backup keeps its parent, and the work-area
  // entry itself stays.
  const std::uint32_t onlineAndWorkArea = 0x090000;
  // Worked through from the newest: 4 stays by its generation, 3 is in the work area alone, 2 is
  // the parent of 3, and 1 is the parent of 2. Nothing is left to expire.
  EXPECT_EQ(
      expired({entry(1, 0, kFull, day(1), onlineAndWorkArea), entry(2, 1, kIncremental, day(2), onlineAndWorkArea),
               entry(3, 2, kFull, day(3), kWorkArea), entry(4, 0, kFull, day(4), onlineAndWorkArea)},
              RetentionProcessor(RetentionProcessor::workareaTest(), later)),
      (Numbers{}));
  // Marked for deletion: expired whatever else holds, even outside the
  // storage class; an incremental so marked keeps no parent.
  EXPECT_EQ(expired({entry(1, 0, kFull, day(1)), entry(2, 1, kIncremental, day(2), kOnline | kMarked),
                     entry(3, 0, kFull, day(3), kOffline | kMarked), entry(4, 0, kFull, day(4), kWorkArea | kMarked),
                     entry(5, 0, kFull, day(5), kOnline, {1, 999})},
                    RetentionProcessor(RetentionProcessor::onlineTest(), later)),
            (Numbers{1, 2, 3, 4}));
  // A parent that is not loaded keeps nothing, quietly.
  VSynchEntry inactive = entry(3, 0, kFull, day(1));
  // Neither active nor marked, so it is left out of the loaded entries and cannot be reported,
  // although 4 names it as its parent.
  inactive.active = false;
  // 4 expires because 5 is newer and one generation is kept.
  EXPECT_EQ(expired({inactive, entry(4, 3, kIncremental, day(2)), entry(5, 0, kFull, day(3))},
                    RetentionProcessor(RetentionProcessor::onlineTest(), later)),
            (Numbers{4}));
}

// A backup time earlier than the one before it is replaced by the previous adjusted time plus one
// second. 2 at 09:00 follows 1 at 10:00 and becomes 10:00:01; 3 at 09:30 is compared with that
// adjusted time, not with 09:00, and becomes 10:00:02.
TEST_F(RetentionProcessorTest, BackupTimesOutOfOrderAreMadeSequentialWithOneWarningPair) {
  // All are marked for deletion, so each is handed out and its adjusted time can be read.
  const std::vector<VSynchEntry> entries{entry(1, 0, kFull, day(1, 10), kOnline | kMarked),
                                         entry(2, 0, kFull, day(1, 9), kOnline | kMarked),
                                         entry(3, 0, kFull, day(1, 9, 30), kOnline | kMarked)};
  RetentionProcessor processor(RetentionProcessor::onlineTest(), day(20));
  const auto set = openSet(entries);
  std::vector<isotime> times;
  const std::string log = logged([&] {
    ASSERT_TRUE(processor.prepareExpiredEntries(set, false));
    while (VSynchEntry* e = processor.getExpiredEntry()) times.push_back(e->backuptime);
  });
  EXPECT_EQ(times, (std::vector<isotime>{day(1, 10), day(1, 10, 0, 1), day(1, 10, 0, 2)}));
  EXPECT_EQ(1u, occurrences(log, "QOLT-W-0002 Synch entry #2: reported backup time is before previous entry.\n"))
      << log;
  // Counts the bare code as well, so a second warning for entry 3, which also had to be moved,
  // would fail here.
  EXPECT_EQ(1u, occurrences(log, "W-0002")) << log;
  EXPECT_EQ(1u, occurrences(log,
                            "QOLT-I-0001 Will treat this and all subsequent entries as if they were backed up in "
                            "sequential order\n"))
      << log;
  // The set itself keeps its times.
  EXPECT_EQ(set->FindEntry(2)->backuptime, day(1, 9));
}

// The newest entry of a class sets the retention for the whole class. By its own 5 generations
// entry 1 would stay, but entry 2 says 1, so it expires.
TEST_F(RetentionProcessorTest, HandedOutEntriesCarryTheirClassGenerationsAndNullStaysNull) {
  VSynchEntry older = entry(1, 0, kFull, day(1), kOnline, {5, 0, 7}, 3);
  VSynchEntry newer = entry(2, 0, kFull, day(2), kOnline, {1, 0, 9}, 3);
  RetentionProcessor processor(RetentionProcessor::onlineTest(), isotime(2027, 1, 1, 0, 0, 0));
  ASSERT_TRUE(processor.prepareExpiredEntries(openSet({older, newer}), false));
  // Taken after preparation but before anything is handed out, so it still has the full list when
  // the original is exhausted.
  RetentionProcessor copy = processor;
  EXPECT_EQ(1, processor.getExpiredEntryCount());
  VSynchEntry* handed = processor.getExpiredEntry();
  ASSERT_NE(nullptr, handed);
  EXPECT_EQ(1u, handed->synchnum);
  // Slot 0 is still the entry's own number, while the rest come from entry 2: gens 1, days 0,
  // nrGens 9 in place of its own 5, 0, 7.
  EXPECT_EQ((std::vector<std::uint32_t>(handed->retopt, handed->retopt + 6)),
            (std::vector<std::uint32_t>{1, 1, 0, 9, 0, 0}));
  // A copy made later keeps the cursor's place; an earlier one starts over.
  RetentionProcessor midway = processor;
  EXPECT_EQ(nullptr, midway.getExpiredEntry());
  EXPECT_EQ(nullptr, processor.getExpiredEntry());
  // Asked again on purpose: past the end the cursor must stay there and not start over.
  EXPECT_EQ(nullptr, processor.getExpiredEntry());
  EXPECT_EQ(0, processor.getExpiredEntryCount());
  EXPECT_EQ(drain(copy), (Numbers{1}));
}

TEST_F(RetentionProcessorTest, ConstructArraysReadsTheTasksFiles) {
  // Files saved by the synchronisation-set code.
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  {
    // The inner block ends the writer's life before the processor opens the same files.
    VSynchSet writer;
    writer.Open(kDir, task, true);
    for (const VSynchEntry& e : {entry(1, 0, kFull, day(1)), entry(2, 1, kIncremental, day(2)),
                                 entry(3, 0, kFull, day(3)), entry(4, 0, kFull, day(4))}) {
      // The list behind the loop is temporary and its elements are const, so the set is given a
      // heap copy and not the address of the loop variable.
      writer.AddEntry(new VSynchEntry(e));
    }
    writer.Close(true, nullptr);
  }
  RetentionProcessor processor(RetentionProcessor::onlineTest(), isotime(2027, 1, 1, 0, 0, 0));
  // constructArrays() opens the set itself and prepares the entries in one call; it returns 1 on
  // success and 0 on failure, not a bool.
  EXPECT_EQ(1, processor.constructArrays(boost::make_shared<VSynchSet>(), task, kDir, false));
  EXPECT_EQ(drain(processor), (Numbers{2, 3}));  // 1 stays as the parent of 2

  // An empty set is a success with nothing to hand out, unlike the missing files below, which are
  // a failure.
  writeSynchFiles({});
  EXPECT_EQ(1, processor.constructArrays(boost::make_shared<VSynchSet>(), task, kDir, false));
  EXPECT_EQ(nullptr, processor.getExpiredEntry());

  // A task whose pool holds data but whose files are gone. (Without pool
  // data the set would make new empty files.)
  vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/Empty");
  // Stored under the task's id, so the set finds existing data for it and must treat the absent
  // files as an error.
  MemoryTaskDatabase::pools()[task.id] = {{"{pool-a}", 4096}};
  // Starts at a value that is neither outcome, so the check for 0 cannot pass without the call
  // having set it.
  int result = -1;
  const std::string log = logged(
      [&] { result = processor.constructArrays(boost::make_shared<VSynchSet>(), task, "C:\\Sync\\Empty", false); });
  EXPECT_EQ(0, result);
  EXPECT_NE(std::string::npos, log.find("QOLT-E-0003 Failed to read synch.dat information.\n")) << log;
  EXPECT_EQ(nullptr, processor.getExpiredEntry());
}

// 30 February passes through the constructor and is caught only when the entries are prepared.
TEST_F(RetentionProcessorTest, InvalidReferenceTimeFailsThePreparation) {
  RetentionProcessor processor(RetentionProcessor::onlineTest(), isotime(2026, 2, 30, 0, 0, 0));
  // Marked for deletion, so with a usable reference time it would be reported; the null further
  // down therefore shows that a failed preparation leaves no entries.
  const auto set = openSet({entry(1, 0, kFull, day(1), kOnline | kMarked)});
  bool result = true;
  const std::string log = logged([&] { result = processor.prepareExpiredEntries(set, false); });
  EXPECT_FALSE(result);
  EXPECT_NE(std::string::npos, log.find("QOLT-E-0003 RetentionProcessor::prepareExpiredEntries(): invalid ISOTIME.\n"))
      << log;
  EXPECT_EQ(nullptr, processor.getExpiredEntry());
  // With a number of days the reference time is needed and the call throws; with NOT_SET it
  // answers true without failing on the bad time.
  EXPECT_THROW(processor.IsForReplication(*set->FindEntry(1), 1), std::exception);
  EXPECT_TRUE(processor.IsForReplication(*set->FindEntry(1), RetentionProcessor::NOT_SET));
  // The present moment stands in for an all-zero time.
  RetentionProcessor now;
  EXPECT_TRUE(now.prepareExpiredEntries(set, false));
  EXPECT_EQ(1, now.getExpiredEntryCount());
}

// Each row names the first rule it breaks. {99999, 1000, 0} breaks three, but the hours are
// compared before the ranges: 99999 >= 24000. With the hours unset the same days are reported
// next, before the copies. In the last row 23 is below 1 * 24, so the check gets as far as the
// copies.
TEST_F(RetentionProcessorTest, SatelliteSettingsAreCheckedInOrder) {
  const std::uint32_t unset = RetentionProcessor::NOT_SET;
  const std::string prefix = "Invalid satellite retention specification - ";
  struct Row {
    std::uint32_t hours, days, copies;
    std::string text;
  } rows[] = {
      {unset, 10, unset, "RetentionDays and RetentionCopies both should be set"},
      {unset, unset, 4, "RetentionDays and RetentionCopies both should be set"},
      {5, 0, 0, "RetentionDays and RetentionCopies both set to zero"},
      {1, 0, 3, "SafesetPolicyHours(1) >= RetentionDays(0) * 24"},
      {99999, 1000, 0, "SafesetPolicyHours(99999) >= RetentionDays(1000) * 24"},
      {unset, 1000, 0, "RetentionDays(1000) set to out of range value (0..999)"},
      {unset, 10, 0, "RetentionCopies(0) set to out of range value (1..9999)"},
      {23, 1, 10000, "RetentionCopies(10000) set to out of range value (1..9999)"},
  };
  // One opened set serves every row, since a rejected specification fails the preparation whatever
  // the set contains.
  const auto set = openSet({entry(1, 0, kFull, day(1), kOnline | kReplicated)});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    RetentionProcessor processor(RetentionProcessor::onlineTest(), day(20));
    processor.SetIsSatellite(true)
        .SetSatelliteSafesetPolicyHours(row.hours)
        .SetSatelliteSafesetRetentionDays(row.days)
        .SetSatelliteSafesetRetentionCopies(row.copies);
    bool result = true;
    const std::string log = logged([&] { result = processor.prepareExpiredEntries(set, false); });
    EXPECT_FALSE(result);
    EXPECT_NE(std::string::npos, log.find("QOLT-E-0003 " + prefix + row.text + "\n")) << log;
    EXPECT_EQ(nullptr, processor.getExpiredEntry());
  }
  // Days 0 with copies in range is a valid limit; not a satellite, nothing is checked.
  RetentionProcessor valid(RetentionProcessor::onlineTest(), day(20));
  valid.SetIsSatellite(true).SetSatelliteSafesetRetentionDays(0).SetSatelliteSafesetRetentionCopies(1);
  EXPECT_TRUE(valid.prepareExpiredEntries(set, false));
  RetentionProcessor base(RetentionProcessor::onlineTest(), day(20));
  // Days without copies would be rejected on a satellite. It passes here although the hint is
  // true, because SetIsSatellite(false) takes precedence.
  base.SetIsSatellite(false).SetSatelliteSafesetRetentionDays(10);
  EXPECT_TRUE(base.prepareExpiredEntries(set, true));
}

TEST_F(RetentionProcessorTest, SatelliteKeepsTheNewestCopiesAndExpiresOlderReplicatedOnes) {
  // Ten generations exceed the seven entries, so the normal rules expire none of them and each
  // expiry comes from the satellite limits.
  const Retention keepAll{10, 0};
  std::vector<VSynchEntry> entries;
  for (std::uint32_t n = 1; n <= 5; ++n) {
    entries.push_back(entry(n, 0, kFull, day(n), kOnline | kReplicated, keepAll));
  }
  // Not replicated: kept; not online: the normal rules alone.
  entries.push_back(entry(6, 0, kFull, day(6), kOnline, keepAll));
  entries.push_back(entry(7, 0, kFull, day(7), 0x020000 | kReplicated, keepAll));
  // SetIsSatellite() is not called on this processor, so the hint passed by expired() decides that
  // it runs as a satellite.
  RetentionProcessor processor(RetentionProcessor::onlineTest(), day(20));
  // Counting from the newest, 7 and 6 take no place among the copies, 5 and 4 fill the two places,
  // and 3, 2 and 1 are over the limit.
  processor.SetSatelliteSafesetRetentionDays(0).SetSatelliteSafesetRetentionCopies(2);
  EXPECT_EQ(expired(entries, processor, true), (Numbers{1, 2, 3}));
  // Days not yet passed keep them all.
  RetentionProcessor young(RetentionProcessor::onlineTest(), day(20));
  // 1 May plus 30 days is 31 May, later than the reference of 20 May, so being over the copy limit
  // is not enough: both limits must be passed.
  young.SetSatelliteSafesetRetentionDays(30).SetSatelliteSafesetRetentionCopies(2);
  EXPECT_EQ(expired(entries, young, true), (Numbers{}));
  // The satellite hint alone does not make a base vault a satellite.
  RetentionProcessor base(RetentionProcessor::onlineTest(), day(20));
  base.SetIsSatellite(false).SetSatelliteSafesetRetentionDays(0).SetSatelliteSafesetRetentionCopies(2);
  EXPECT_EQ(expired(entries, base, true), (Numbers{}));
  // Policy hours beyond an entry's own retention leave it to the normal rules.
  RetentionProcessor policy(RetentionProcessor::onlineTest(), day(20));
  // 24 hours is below 2 * 24, so the specification is valid, and without the policy hours 1, 2 and
  // 3 would expire by it. The entries' own retention is 0 days, which is less than 24 hours.
  policy.SetSatelliteSafesetPolicyHours(24).SetSatelliteSafesetRetentionDays(2).SetSatelliteSafesetRetentionCopies(2);
  EXPECT_EQ(expired(entries, policy, true), (Numbers{}));
}

// On a satellite a replicated full backup expires past the limits even
// while a kept incremental compares against it: its copy lives on the base
// vault.
TEST_F(RetentionProcessorTest, SatelliteExpiresAReplicatedParentOfKeptIncrementals) {
  const Retention keepAll{10, 0};
  const std::vector<VSynchEntry> entries{entry(1, 0, kFull, day(1), kOnline | kReplicated, keepAll),
                                         entry(2, 1, kIncremental, day(2), kOnline | kReplicated, keepAll),
                                         entry(3, 2, kIncremental, day(3), kOnline | kReplicated, keepAll)};
  RetentionProcessor processor(RetentionProcessor::onlineTest(), day(20));
  // From the newest, 3 and 2 are the two copies kept and 1 is the third, so 1 goes although 2
  // compares against it.
  processor.SetSatelliteSafesetRetentionDays(0).SetSatelliteSafesetRetentionCopies(2);
  EXPECT_EQ(expired(entries, processor, true), (Numbers{1}));
}

// The five entries take different paths: 1 is marked and online, 2 is marked but in the work area,
// 3 has no online bit, 4 is online but not replicated, and 5 is replicated and within the copy
// limit.
TEST_F(RetentionProcessorTest, EachDecisionIsTraced) {
  sys_setconfignum("LogTraceLevel", 1);
  const Retention keepAll{10, 0};
  const std::vector<VSynchEntry> entries{
      entry(1, 0, kFull, day(1), kOnline | kMarked), entry(2, 0, kFull, day(2), kWorkArea | kMarked),
      entry(3, 0, kFull, day(3), 0x020000 | kReplicated, keepAll), entry(4, 0, kFull, day(4), kOnline, keepAll),
      entry(5, 0, kFull, day(5), kOnline | kReplicated, keepAll)};
  RetentionProcessor processor(RetentionProcessor::onlineTest(), day(20));
  processor.SetIsSatellite(true).SetSatelliteSafesetRetentionDays(0).SetSatelliteSafesetRetentionCopies(1);
  const auto set = openSet(entries);
  const std::string log = logged([&] { ASSERT_TRUE(processor.prepareExpiredEntries(set, false)); });
  // The count matters as much as the text. The HasOnlineBit line comes twice because both 2
  // (0x080000) and 3 (0x020000) lack the 0x010000 bit. Entry 5 is the first copy preserved, and 1
  // does not exceed the limit of 1, so it is kept.
  const std::pair<const char*, std::size_t> lines[] = {
      {"QOLT-T-1111 safeset 1 is marked for deletion", 1},
      {"QOLT-T-1111 safeset 2 is marked for deletion", 1},
      {"QOLT-T-1111 safeset 1 expired by days", 1},
      {"QOLT-T-1111 safeset 1 expired by gens", 0},  // the class keeps ten, as its newest entry says
      {"QOLT-T-1111 safeset 2 is not updated yet (workarea)", 1},
      {"QOLT-T-1111 setSatelliteRetentions C:\\Vault\\T\\5", 1},
      {"QOLT-T-1111 BackupTime= 5-MAY-2026 10:00:00.00 +0000 AdjustedBackupTime= 5-MAY-2026 10:00:00.00 +0000 "
       "CompareTime=20-MAY-2026 10:00:00.00 +0000 nPreserved=1 m_safesetRetentionCopies=1 IsExpiredAgent=0 "
       "SatelliteVaultRetention=2",
       1},
      {"QOLT-T-1111 IsReplicated returned false so NOT expiring", 1},
      {"QOLT-T-1111 HasOnlineBit returned false so satellite retention does not apply", 2},
      {"QOLT-T-1111 IsExpiredAgent returned true so expiring", 1},
  };
  for (const auto& line : lines) {
    // The added newline ties the match to the end of the log line, so a longer message with the
    // same beginning does not count.
    EXPECT_EQ(line.second, occurrences(log, std::string(line.first) + "\n")) << line.first << "\n" << log;
  }
}

// A restatement of the rules, written directly from their description by
// the same hand as the processor: weaker than an independent reference,
// but it walks the rules in another shape (no classes, no map).
Numbers restated(const std::vector<VSynchEntry>& all, RetentionProcessor::StorageClassTest test,
                 const isotime& reference, bool total, bool satellite, std::uint32_t days, std::uint32_t copies) {
  // Offline changes two rules below: the further periods count even without the total flag, and no
  // generation is kept.
  const bool offline = test == RetentionProcessor::offlineTest();
  std::vector<VSynchEntry> loaded;
  isotime previous = NULL_ISOTIME;
  for (const VSynchEntry& e : all) {
    // Marked entries come in even when inactive or outside the storage class; all others must be
    // active and pass the test.
    if (!((e.active && test(e.peripheral)) || e.isMarkedForDeletion())) continue;
    VSynchEntry copy = e;
    if (previous == NULL_ISOTIME || dat_compare(&previous, &e.backuptime) <= 0) {
      previous = e.backuptime;
    } else {
      // Advances the running time, not the entry's own, so several late entries in a row each land
      // one second after the last.
      dat_addsecs(&previous, 1);
    }
    copy.backuptime = previous;
    loaded.push_back(copy);
  }
  const std::size_t n = loaded.size();
  std::vector<bool> byDays(n), byGens(n), workArea(n), marked(n), parent(n);
  // 0 is no satellite decision, 1 is expired, 2 is kept.
  std::vector<int> verdict(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const VSynchEntry& e = loaded[i];
    marked[i] = e.isMarkedForDeletion();
    // Added in 64 bits and then capped at 0xFFFFFFFF, so 0xFFFFFFFF + 1 + 1 stays the longest
    // period instead of becoming 1 day.
    const std::uint64_t sum =
        std::uint64_t{e.retopt[2]} + ((offline || total) ? std::uint64_t{e.retopt[4]} + e.retopt[5] : 0);
    isotime end = e.backuptime;
    dat_adddays(&end, static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu)));
    // Strictly later: at the very end of the period the entry is still inside. The satellite days
    // below are compared with >= instead.
    byDays[i] = dat_compare(&reference, &end) > 0;
    // Newer entries of its class, and that class's newest generations.
    std::size_t newer = 0;
    std::int32_t gens = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (loaded[j].GetRetentionID() != e.GetRetentionID()) continue;
      if (j > i) ++newer;
      // Overwritten for each entry of the class, so after the loop it holds the value of the last
      // one, the newest. The signed cast turns 0xFFFFFFFF into -1, which the max below raises to
      // 1.
      gens = static_cast<std::int32_t>(loaded[j].retopt[1]);
    }
    const std::size_t keep = offline ? 0 : static_cast<std::size_t>(std::max(1, gens));
    byGens[i] = newer >= keep;
    // The whole class byte must equal 8: 0x090000 gives 9 and does not count as work area.
    workArea[i] = ((e.peripheral >> 16) & 0xFF) == 8;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const VSynchEntry& e = loaded[i];
    // A marked entry keeps no parent, and a full backup keeps one only from the work area. Whether
    // the entry itself expires is not asked.
    if (parent[i] || e.synchcmp == 0 || marked[i] || (!workArea[i] && e.IsFullBackup())) continue;
    for (std::size_t j = 0; j < n; ++j) {
      if (loaded[j].synchnum == e.synchcmp) parent[j] = true;
    }
  }
  const auto agent = [&](std::size_t i) { return marked[i] || (byDays[i] && byGens[i] && !workArea[i] && !parent[i]); };
  if (satellite) {
    std::uint32_t preserved = 0;
    // Runs from the newest to the oldest, so the newest copies use up the limit first. The test
    // comes before the decrement, which visits n - 1 down to 0 and skips an empty list despite the
    // unsigned index.
    for (std::size_t i = n; i-- > 0;) {
      const VSynchEntry& e = loaded[i];
      if (!e.HasOnlineBit()) continue;
      if (agent(i)) {
        verdict[i] = 1;
      } else if (!e.IsReplicated()) {
        verdict[i] = 2;
      } else {
        isotime compare = e.backuptime;
        dat_adddays(&compare, days);
        // The increment stands on the left of && so that each replicated entry reached here is
        // counted, even when its days have not passed. With copies 2, the third one counted is the
        // first that may expire.
        verdict[i] = (++preserved > copies && dat_compare(&reference, &compare) >= 0) ? 1 : 2;
      }
    }
  }
  Numbers out;
  for (std::size_t i = 0; i < n; ++i) {
    // A verdict of 2 needs no test here: it is given only where the normal rules do not expire the
    // entry, so the satellite pass can add expiries but never withdraw one.
    if (marked[i] || verdict[i] == 1 || (byDays[i] && byGens[i] && !workArea[i] && !parent[i])) {
      out.push_back(loaded[i].synchnum);
    }
  }
  return out;
}

TEST_F(RetentionProcessorTest, VerdictsAgreeWithARestatementOfTheRules) {
  // The fixed seed lets a failing round repeat when the same build runs again. Adding or removing
  // a draw changes all the rounds after it.
  std::mt19937 random(51);
  const RetentionProcessor::StorageClassTest tests[] = {
      RetentionProcessor::onlineTest(), RetentionProcessor::offlineTest(), RetentionProcessor::workareaTest()};
  // kOnline | kReplicated is listed twice so that it is drawn twice as often; only such entries
  // reach the satellite copy count.
  const std::uint32_t peripherals[] = {
      kOnline,           kOnline | kReplicated, kOffline, kWorkArea, 0x090000, 0x020000, 0x060000,
      kOnline | kMarked, kOnline | kReplicated};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<VSynchEntry> entries;
    std::uint32_t number = 0;
    std::uint32_t lastQualifying = 0;
    const int count = static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) {
      // Steps of 1 to 3 keep the numbers unique and rising but leave gaps, so a compare number can
      // name a safeset that does not exist.
      number += 1 + random() % 3;
      const std::uint32_t peripheral = peripherals[random() % (sizeof peripherals / sizeof peripherals[0])];
      // Online entries build on the online entry before them, as the set wants.
      const bool qualifying = (peripheral & kOnline) != 0 && (peripheral & kOffline) == 0;
      std::uint32_t compare = random() % 2 ? 0 : (qualifying ? lastQualifying : number - 1 - random() % 2);
      // Updated only after compare has been chosen; otherwise an entry could name itself as its
      // parent.
      if (qualifying) lastQualifying = number;
      const Retention retention{random() % 4 == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(random() % 4),
                                static_cast<std::uint32_t>(random() % 40), 0, static_cast<std::uint32_t>(random() % 5),
                                static_cast<std::uint32_t>(random() % 5)};
      // Day and hour are drawn freely, so backup times often run backwards and the sequential
      // adjustment is exercised too.
      VSynchEntry e = entry(number, compare, random() % 2 ? kFull : kIncremental,
                            day(1 + static_cast<int>(random() % 28), static_cast<int>(random() % 24)), peripheral,
                            retention, random() % 3);
      e.active = random() % 8 != 0;
      entries.push_back(e);
    }
    const auto test = tests[random() % 3];
    const bool total = random() % 2;
    const bool satellite = random() % 2;
    // 0 to 29 days and 1 to 3 copies stay inside the accepted ranges, so the preparation does not
    // fail on a satellite round.
    const std::uint32_t days = random() % 30;
    const std::uint32_t copies = 1 + random() % 3;
    // Periods reach at most 39 + 4 + 4 = 47 days from a date in May, so a reference in June finds
    // some of them over and others still running.
    const isotime reference(2026, 6, 1 + static_cast<int>(random() % 28), 12, 0, 0);
    RetentionProcessor processor(test, reference, total);
    processor.SetIsSatellite(satellite).SetSatelliteSafesetRetentionDays(days).SetSatelliteSafesetRetentionCopies(
        copies);
    const auto set = openSet(entries);
    // The restatement gets the entries as read back from the files, in the set's order, so both
    // sides judge the same data.
    std::vector<VSynchEntry> loaded;
    for (const auto& item : *set) loaded.push_back(*item.second);
    EXPECT_EQ(expired(entries, processor), restated(loaded, test, reference, total, satellite, days, copies));
  }
}

}  // namespace
