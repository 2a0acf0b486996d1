/*
 * Checks the progress record that processes share through a named memory segment and a named
 * mutex: its byte layout, attaching, field limits, throughput and time-out arithmetic, console
 * echo and copying. The fixture installs a fake clock and attaches records through a manager, so
 * tests move time by adding milliseconds and reach the same segment again by attaching with the
 * same text. RawSegment looks at the bytes directly, while snapshot goes through the record's
 * getters. Forked children play the other process where sharing or mutex ownership has to cross a
 * process boundary.
 */
#include "logging/progress.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <string>

#include "foundation/error.h"
#include "foundation/os_time.h"
#include "jobs/progress_mgr.h"
#include "platform/file_mapping.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "tests/support/counter_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/forked_child.h"

namespace {

using vault_test::FakeClock;
using vault_test::ForkedChild;

// The segment's bytes as another process sees them.
class RawSegment {
 public:
  // Opens an existing mapping and never creates one, so a wrong name leaves the view null and ok()
  // false instead of producing a fresh zeroed segment.
  explicit RawSegment(const std::string& name) {
    mapping_ = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str());
    view_ = mapping_ ? static_cast<unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 1452)) : nullptr;
  }
  ~RawSegment() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
  }
  bool ok() const { return view_ != nullptr; }
  // Builds the value from the highest byte down, so the result does not depend on the machine's
  // byte order: EF BE AD DE gives DE, DEAD, DEADBE and then DEADBEEF.
  std::uint64_t le(std::size_t at, int bytes) const {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | view_[at + i];
    return value;
  }
  // Reads up to the first zero byte, so the field must be terminated inside the view.
  std::string text(std::size_t at) const { return reinterpret_cast<const char*>(view_ + at); }
  unsigned char* bytes() { return view_; }

 private:
  HANDLE mapping_ = nullptr;
  unsigned char* view_ = nullptr;
};

// A zero-filled segment of the record's size, as its creator first sees it.
HANDLE makeSegment(const std::string& name) {
  // The caller must keep the handle open: a named mapping disappears with its last handle or view,
  // and a later attach would then create a new segment instead of joining this one.
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1452, name.c_str());
}

// Everything a reader of the record can see.
struct Snapshot {
  std::string name, message, log;
  FileStatus status = 0;
  VBigInt size, done, total, safeset;
  std::uint32_t files = 0;
  int cancelled = 0;
};

// Uses separate getter calls, so a writer active between them could leave the fields from
// different moments. It throws for an unattached record, since IsCancelled fails its sanity check.
Snapshot snapshot(const VProgress& record) {
  Snapshot seen;
  record.GetFileInfo(seen.name, seen.status, seen.size, seen.done);
  record.GetTotals(seen.message, seen.total, seen.files, seen.safeset);
  record.GetLogFile(seen.log);
  seen.cancelled = record.IsCancelled();
  return seen;
}

class ProgressTest : public ::testing::Test {
 protected:
  // The time source is global to the process, so the previous one is kept and put back for the
  // tests that follow.
  void SetUp() override { saved_ = os_time::setSource(FakeClock::source()); }
  void TearDown() override { os_time::setSource(saved_); }

  // A record attached to the segment of (this process, thread 1, text).
  boost::shared_ptr<VProgress> attach(const std::string& text = "{SESSION-1}") {
    auto record = boost::make_shared<VProgress>();
    // The manager now holds this record and lets go of the one attached before. An earlier record
    // stays alive only if the test keeps its own pointer to it.
    manager_.Startup(record, GetCurrentProcessId(), 1, text);
    return record;
  }
  std::string segmentName(const std::string& text = "{SESSION-1}") {
    return VProgress::getMemoryFileName(GetCurrentProcessId(), 1, text);
  }

  ProgressMgr manager_;

 private:
  os_time::Source saved_{};
};

TEST_F(ProgressTest, NamesFromProcessThreadAndText) {
  EXPECT_EQ("Global\\VProgressMemFile-16.7.{G}", VProgress::getMemoryFileName(16, 7, "{G}"));
  EXPECT_EQ("Global\\VProgressMutex-16.7.{G}", VProgress::getMutexName(16, 7, "{G}"));
  EXPECT_EQ("Global\\VProgressMemFile-4242.0.", VProgress::getMemoryFileName(4242, 0, ""));
}

TEST_F(ProgressTest, FieldsSitAtTheirOffsets) {
  auto record = attach();
  record->SetFileInfo("C:\\data\\a.bin", -2, VBigInt(0x100000002ULL));
  record->AddBytes(7);
  record->SetStatusMsg("working", 0);
  record->AddTotalFiles(3);
  // This tick separates the time of attaching from the time of the first AddTotalBytes. Offset 820
  // must hold the second one, because that call starts the throughput clock.
  FakeClock::ms += 1;
  record->AddTotalBytes(VBigInt(0x500000006ULL));
  record->AddSafesetBytes(9);
  record->SetCancelFlag();
  record->SetLogFile("C:\\logs\\run.log");

  RawSegment raw(segmentName());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(0xEFu, raw.bytes()[0]);  // little-endian magic
  EXPECT_EQ(0xDEADBEEFu, raw.le(0, 4));
  EXPECT_EQ(2u, raw.le(4, 4));
  // The offsets match the length limits in FieldRules. The name's 512 characters and terminator
  // end at 521, before the word at 524; the message has 256 bytes from 544 to 800; the log's 512
  // bytes from 938 end at 1450, inside the 1452 that are mapped.
  EXPECT_EQ("C:\\data\\a.bin", raw.text(8));
  // The status of -2 is stored as a 32-bit two's complement word, which reads back unsigned as
  // 0xFFFFFFFE.
  EXPECT_EQ(0xFFFFFFFEu, raw.le(524, 4));
  EXPECT_EQ(2u, raw.le(528, 4));  // low word first
  EXPECT_EQ(1u, raw.le(532, 4));
  EXPECT_EQ(7u, raw.le(536, 8));
  EXPECT_EQ("working", raw.text(544));
  EXPECT_EQ(3u, raw.le(800, 4));
  EXPECT_EQ(0x500000006ULL, raw.le(804, 8));
  EXPECT_EQ(9u, raw.le(812, 8));
  EXPECT_EQ(FakeClock::ms, raw.le(820, 8));
  EXPECT_EQ(1u, raw.le(828, 4));
  EXPECT_EQ(0u, raw.le(832, 4));
  EXPECT_EQ(1u, raw.le(836, 4));
  EXPECT_EQ("C:\\logs\\run.log", raw.text(938));
}

TEST_F(ProgressTest, RecordWrittenInOneProcessIsReadInAnother) {
  auto record = attach();
  record->SetFileInfo("C:\\big.dat", 1, VBigInt(1000u));
  record->AddTotalBytes(VBigInt(123456789012ULL));
  // Taken before the fork, because the child's own process id would lead to a different segment
  // name.
  const DWORD owner = GetCurrentProcessId();

  ForkedChild child([owner](ForkedChild&) {
    // The child joins the parent's segment by the parent's names.
    auto joined = boost::make_shared<VProgress>();
    ProgressMgr mgr;
    mgr.Startup(joined, owner, 1, "{SESSION-1}");
    Snapshot seen = snapshot(*joined);
    // The child reports through its exit code, since a failed expectation in its copy of the
    // process would not reach the parent's test result. Each number tells which check failed.
    if (seen.name != "C:\\big.dat" || seen.status != 1 || seen.size != VBigInt(1000u)) return 2;
    if (seen.total != VBigInt(123456789012ULL)) return 3;
    joined->AddBytes(250);
    joined->AddTotalFiles(5);
    joined->SetStatusMsg("from the child", 0);
    joined->SetCancelFlag();
    return 0;
  });
  // Waiting for the exit puts the child's writes before the reads below, so the 250 bytes and 5
  // files can only have come through the shared segment.
  ASSERT_EQ(0, child.wait());

  Snapshot seen = snapshot(*record);
  EXPECT_EQ(VBigInt(250u), seen.done);
  EXPECT_EQ(5u, seen.files);
  EXPECT_EQ("from the child", seen.message);
  EXPECT_EQ(1, seen.cancelled);
}

TEST_F(ProgressTest, SegmentWithBadHeaderIsRefused) {
  // Holding this handle makes Startup join the prepared segment rather than create its own.
  HANDLE mapping = makeSegment(segmentName("{BAD}"));
  ASSERT_NE(nullptr, mapping);
  {
    RawSegment raw(segmentName("{BAD}"));
    ASSERT_TRUE(raw.ok());
    // Two little-endian words, 0x12345678 and 2. The second equals the one in a good record, so
    // only the first is wrong. The error text prints them the other way round: the 2, then the
    // first word in hexadecimal.
    const unsigned char header[8] = {0x78, 0x56, 0x34, 0x12, 2, 0, 0, 0};
    std::memcpy(raw.bytes(), header, sizeof header);
  }
  auto record = boost::make_shared<VProgress>();
  try {
    manager_.Startup(record, GetCurrentProcessId(), 1, "{BAD}");
    FAIL() << "a bad segment was accepted";
  } catch (const VaultUtilities::Error& e) {
    EXPECT_TRUE(e.matches(61, 4100));
    EXPECT_STREQ("Bad shared memory segment, 2 12345678", e.what());
  }
  EXPECT_FALSE(record->IsValid());
  EXPECT_FALSE(manager_.current());
  CloseHandle(mapping);
}

TEST_F(ProgressTest, HeaderNotYetWrittenByItsCreatorIsSetUpByTheJoiner) {
  // The creator made the segment (zero-filled) but has not reached its
  // mutex yet: the first joiner sets the header up, later ones keep it.
  HANDLE mapping = makeSegment(segmentName());
  ASSERT_NE(nullptr, mapping);
  auto joiner = attach();
  joiner->AddTotalFiles(4);
  // The second attach finds a header already in place and must not clear the segment, so the 4
  // files counted by the joiner are still there.
  auto creatorSide = attach();
  EXPECT_EQ(4u, snapshot(*creatorSide).files);
  CloseHandle(mapping);
}

TEST_F(ProgressTest, NamesTakenByOtherObjectsFailTheAttach) {
  // Windows keeps events, mutexes and file mappings in one namespace, so an event under either
  // name makes the creation of the other kind of object fail. In the second case the mapping has
  // already been made when the mutex fails, so the attach has to give it up again.
  struct Case {
    std::string squatted;  // an event already holds this name
    const char* failure;
  } cases[] = {
      {segmentName("{TAKEN}"), "Could not create memory file mapping 'Global\\VProgressMemFile-"},
      {VProgress::getMutexName(GetCurrentProcessId(), 1, "{TAKEN}"), "Could not create a mutex object 'Global\\"},
  };
  for (const Case& c : cases) {
    HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, c.squatted.c_str());
    ASSERT_NE(nullptr, squatter);
    auto record = boost::make_shared<VProgress>();
    try {
      manager_.Startup(record, GetCurrentProcessId(), 1, "{TAKEN}");
      ADD_FAILURE() << c.squatted;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(0u, std::string(e.what()).find(c.failure)) << e.what();
    }
    EXPECT_FALSE(record->IsValid());
    // The event has to go before the check below: while it holds the segment's name, opening a
    // mapping would fail anyway and the null would prove nothing.
    CloseHandle(squatter);
    // Nothing of the failed attach is left behind.
    EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, segmentName("{TAKEN}").c_str()));
  }
}

TEST_F(ProgressTest, TextsFromOutsideMustBeFitForObjectNames) {
  // Path separators, double dots, a space, percent signs and a control character are each refused.
  // A further backslash matters most, since Windows allows none in an object name after the Global
  // prefix.
  for (const char* text : {"a\\b", "a/b", "..", "{x}..{y}", "two words", "%s%n", "\x01"}) {
    auto record = boost::make_shared<VProgress>();
    EXPECT_THROW(manager_.Startup(record, GetCurrentProcessId(), 1, text), std::runtime_error) << text;
    EXPECT_FALSE(record->IsValid()) << text;
  }
  // Every character here is acceptable, so the refusal comes from the length alone.
  EXPECT_THROW(manager_.Startup(boost::make_shared<VProgress>(), 1, 1, std::string(129, 'a')), std::runtime_error);
  EXPECT_FALSE(manager_.current());
}

TEST_F(ProgressTest, UnattachedRecordFailsTheSanityCheck) {
  VProgress record;
  EXPECT_FALSE(record.IsValid());
  EXPECT_THROW(record.SetStatusMsg("x", 0), VaultUtilities::Error);
  EXPECT_THROW(record.IsCancelled(), VaultUtilities::Error);
  // The time-out belongs to the object and not to the segment, so it can be read without
  // attaching.
  EXPECT_EQ(0, record.GetTimeOut());
}

TEST_F(ProgressTest, AttachingTwiceFailsTheSanityCheck) {
  auto record = attach();
  // The name differs from the first one, yet the call still throws: an attached record cannot be
  // moved to another segment, and its first attachment stays usable.
  EXPECT_THROW(manager_.Startup(record, GetCurrentProcessId(), 2, "{OTHER}"), VaultUtilities::Error);
  EXPECT_TRUE(record->IsValid());
}

TEST_F(ProgressTest, FieldRules) {
  auto record = attach();
  record->SetFileInfo(std::string(600, 'f'), 0, VBigInt(40u));
  record->AddBytes(100);  // never past the file's size
  EXPECT_EQ(std::string(512, 'f'), snapshot(*record).name);
  EXPECT_EQ(VBigInt(40u), snapshot(*record).done);
  // A 32-bit sum of 40 and 0xFFFFFFFF would wrap to 39, so a result of 40 shows that the limit
  // holds even for a step this large.
  record->AddBytes(0xFFFFFFFFu);
  EXPECT_EQ(VBigInt(40u), snapshot(*record).done);

  record->SetStatusMsg(std::string(300, 'm'), 0);
  EXPECT_EQ(std::string(255, 'm'), snapshot(*record).message);
  record->SetLogFile(std::string(600, 'l'));
  EXPECT_EQ(std::string(511, 'l'), snapshot(*record).log);

  record->AddTotalFiles(0xFFFFFFFFu);
  // 0xFFFFFFFF plus 2 is 0x100000001, of which the low 32 bits leave 1.
  record->AddTotalFiles(2);  // 32-bit wrap
  EXPECT_EQ(1u, snapshot(*record).files);
}

TEST_F(ProgressTest, FinalStatusStaysForThisObjectOnly) {
  auto record = attach();
  auto other = attach();
  // The 1 marks the message as final, and that mark is kept in this object, not in the segment. So
  // `record` ignores its own later text, while `other`, attached to the same segment, can still
  // overwrite it.
  record->SetStatusMsg("Completed", 1);
  record->SetStatusMsg("later", 0);
  EXPECT_EQ("Completed", snapshot(*record).message);
  other->SetStatusMsg("from elsewhere", 0);
  EXPECT_EQ("from elsewhere", snapshot(*record).message);
}

TEST_F(ProgressTest, ResetKeepsFileNameLogAndPrintFlag) {
  auto record = attach();
  record->SetFileInfo("C:\\keep.me", 5, VBigInt(10u));
  record->AddBytes(3);
  record->SetLogFile("C:\\logs\\keep.log");
  record->SetStatusMsg("busy", 0);
  record->AddTotalBytes(VBigInt(99u));
  record->AddSafesetBytes(8);
  record->SetCancelFlag();
  record->Reset();

  Snapshot seen = snapshot(*record);
  // The name survives although SetFileInfo wrote it together with the status and size, which do go
  // back to zero.
  EXPECT_EQ("C:\\keep.me", seen.name);
  EXPECT_EQ("C:\\logs\\keep.log", seen.log);
  EXPECT_EQ(0, seen.status);
  EXPECT_EQ(VBigInt(), seen.size);
  EXPECT_EQ(VBigInt(), seen.done);
  EXPECT_EQ("", seen.message);
  EXPECT_EQ(VBigInt(), seen.total);
  EXPECT_EQ(VBigInt(), seen.safeset);
  EXPECT_EQ(0, seen.cancelled);
  EXPECT_EQ(0u, record->GetPerformanceBPS());
}

TEST_F(ProgressTest, ThroughputInWholeSeconds) {
  auto record = attach();
  EXPECT_EQ(0u, record->GetPerformanceBPS());  // not started
  // The first AddTotalBytes starts the clock. At 999 ms the whole seconds are 0 and the rate is
  // reported as 0 rather than divided. At 4500 ms they are 4, so 10000000 / 4 gives 2500000, and
  // after the next 2000000 bytes 12000000 / 4 gives 3000000.
  record->AddTotalBytes(VBigInt(10000000u));
  FakeClock::ms += 999;
  EXPECT_EQ(0u, record->GetPerformanceBPS());  // under one second
  FakeClock::ms += 3501;                       // 4.5 seconds: 4 whole ones
  EXPECT_EQ(2500000u, record->GetPerformanceBPS());
  record->AddTotalBytes(VBigInt(2000000u));  // the clock keeps its start
  EXPECT_EQ(3000000u, record->GetPerformanceBPS());
}

TEST_F(ProgressTest, TimeOutCountsWholeSecondsSinceConstruction) {
  VProgress record;
  FakeClock::ms += 100000;
  EXPECT_FALSE(record.IsTimedOut());  // 0: none
  VProgress timed;
  timed.SetTimeOut(2);
  EXPECT_EQ(2, timed.GetTimeOut());
  // The age must exceed the limit, not just reach it: 2000 ms is 2 whole seconds and not yet timed
  // out, 3000 ms is 3 and is.
  FakeClock::ms += 2000;
  EXPECT_FALSE(timed.IsTimedOut());
  FakeClock::ms += 1000;
  EXPECT_TRUE(timed.IsTimedOut());
}

TEST_F(ProgressTest, SafesetBytesAlsoGoToTheCounter) {
  auto record = attach();
  std::int64_t counted = 0;
  // This byte reaches only the record's total, which is why the counter ends at 5 + 7 = 12 and the
  // record at 13.
  record->AddSafesetBytes(1);  // no counter yet
  record->SetSafesetBytesCounter([&counted](std::int64_t n) { counted += n; });
  record->AddSafesetBytes(5);
  record->AddSafesetBytes(7);
  EXPECT_EQ(12, counted);
  EXPECT_EQ(VBigInt(13u), snapshot(*record).safeset);
}

TEST_F(ProgressTest, SafesetBytesGoToTheCounterOfAGroupInstance) {
  vault_test::loadLibrariesFrom(vault_test::standin_dir());
  auto record = attach();
  auto instance = std::make_shared<PerformanceCounterGroupInstance>(Tibbolt::StorageLocationGroup, "c:\\loc");
  ASSERT_NE(PerformanceCountersManager::kNoInstance, instance->getId());
  {
    SharedPerformanceInstanceCounter counter(instance, Tibbolt::DefaultInstanceCounter);
    // The local counter ends with this block and the test's own pointer is reset after it, which
    // leaves the record's copy as the holder of the instance.
    record->SetSafesetBytesCounter(counter);
  }
  instance.reset();  // the record keeps the instance open
  record->AddSafesetBytes(5);
  record->AddSafesetBytes(7);
  PerformanceCountersManager& manager = PerformanceCountersManager::instance();
  // The id is looked up by group and name, because the pointer that knew it has been given up.
  const unsigned id = manager.getInstanceId(Tibbolt::StorageLocationGroup, "c:\\loc");
  EXPECT_EQ(12, manager.getRawInstanceCounterValue(Tibbolt::DefaultInstanceCounter, id));

  record->SetSafesetBytesCounter(SharedPerformanceInstanceCounter());  // empty: counts nowhere
  record->AddSafesetBytes(1);
  EXPECT_EQ(12, manager.getRawInstanceCounterValue(Tibbolt::DefaultInstanceCounter, id));
  EXPECT_EQ(VBigInt(13u), snapshot(*record).safeset);
}

TEST_F(ProgressTest, ConsoleEchoOnlyWithThePrintFlag) {
  auto record = attach();
  testing::internal::CaptureStdout();
  record->SetStatusMsg("quiet", 0);
  record->SetFileInfo("C:\\quiet.bin", 0, VBigInt(10u));
  record->AddBytes(1);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  record->SetProgressFlag(1);
  testing::internal::CaptureStdout();
  record->SetStatusMsg("loud", 0);
  // The text is padded to 79 columns, here 4 + 75, so that it wipes out a longer line shown before
  // it. The closing carriage return puts the cursor back at the start for the next echo.
  EXPECT_EQ("\r" + std::string("loud") + std::string(75, ' ') + "\r", testing::internal::GetCapturedStdout());
}

TEST_F(ProgressTest, ConsoleEchoOfFileAndPercentage) {
  auto record = attach();
  record->SetProgressFlag(1);
  const std::string longName = "C:\\" + std::string(100, 'd') + "\\file.bin";
  // The 112-character path keeps its first 35 and last 36 characters around three dots, 74 in all.
  // With the five columns in front, for blanks or the percentage, the line is again 79 wide.
  const std::string shortName = longName.substr(0, 35) + "..." + longName.substr(longName.size() - 36);
  ASSERT_EQ(74u, shortName.size());

  testing::internal::CaptureStdout();
  record->SetFileInfo(longName, 0, VBigInt(1000u));
  EXPECT_EQ("\r     " + shortName + "\r", testing::internal::GetCapturedStdout());

  // The first step after a new file only clears its flag; then four seconds
  // pass before the first percentage.
  testing::internal::CaptureStdout();
  // Five silent steps at seconds 0 to 4 bring the file to 500 bytes. The step after the loop falls
  // on second 5 and makes it 600 of 1000, hence %60.
  for (int second = 0; second <= 4; ++second) {
    record->AddBytes(100);
    FakeClock::ms += 1000;
  }
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  record->AddBytes(100);
  EXPECT_EQ("\r%60  " + shortName + "\r", testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  record->AddBytes(100);  // same second: nothing
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  testing::internal::CaptureStdout();
  record->DumpStatusInfo();
  std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, dump.find("statusinfo filename : " + longName + "\n"));
  EXPECT_NE(std::string::npos, dump.find("statusinfo abbrevFileName : " + shortName + "\n"));
}

TEST_F(ProgressTest, EchoOfAnEmptyFileDoesNotFail) {
  auto record = attach();
  record->SetProgressFlag(1);
  // A size of zero leaves nothing to divide by, so the percentage has to be settled without a
  // division; it shows as 100.
  record->SetFileInfo("C:\\empty", 0, VBigInt());
  testing::internal::CaptureStdout();
  // Runs up to second 5, the point at which the first percentage is due.
  for (int second = 0; second <= 5; ++second) {
    EXPECT_NO_THROW(record->AddBytes(0));
    FakeClock::ms += 1000;
  }
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, shown.find("\r%100 C:\\empty"));
}

TEST_F(ProgressTest, BusyMutexTimesOutAndAnAbandonedOneIsTaken) {
  auto record = attach();
  const std::string mutexName = VProgress::getMutexName(GetCurrentProcessId(), 1, "{SESSION-1}");
  // The holder has to be another process: a Windows mutex lets its owning thread take it again, so
  // holding it here would not block the record.
  ForkedChild holder([&mutexName](ForkedChild& self) {
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, mutexName.c_str());
    if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 2;
    // Signals only once the mutex is held, so the parent cannot try its blocked call too early.
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());

  record->setLockTimeout(50);
  try {
    record->SetStatusMsg("blocked", 0);
    FAIL() << "the busy mutex was not noticed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Timeout when waiting for access to the mutex.", e.what());
  }

  holder.kill();  // dies holding the mutex
  holder.wait();
  // After the owner's death the wait reports the mutex as abandoned, which still grants ownership,
  // so the record can go on writing.
  record->SetStatusMsg("after the holder died", 0);
  EXPECT_EQ("after the holder died", snapshot(*record).message);
}

TEST_F(ProgressTest, CopiesAttachOnTheirOwn) {
  auto record = attach();
  record->AddTotalFiles(2);
  VProgress copy(*record);
  EXPECT_TRUE(copy.IsValid());
  record.reset();
  // The manager also holds the original, so both references must go before the copy can prove that
  // it has a view of its own. Its 1 added to the earlier 2 gives the 3 read below.
  manager_.Shutdown();  // the original is gone, its view unmapped
  copy.AddTotalFiles(1);
  VProgress assigned;
  assigned = copy;
  EXPECT_EQ(3u, snapshot(assigned).files);

  VProgress unattached;
  // Copying an unattached record must not try to attach; it gives another unattached one.
  VProgress copyOfNothing(unattached);
  EXPECT_FALSE(copyOfNothing.IsValid());
}

}  // namespace
