/*
 * Pins down the entry's packed words, setters, text and comparisons with literal values, so a
 * change to a mask or a message shows up here. Table-driven tests run one row per storage class,
 * flags word or changed field, and name the row when a check fails. The tests on merging two
 * entries separate the facts both copies must share from those each copy keeps for itself. Serial
 * number generation reads the system clock, so it runs under a guard object that freezes the time
 * and puts the real source back at the end of its scope.
 */
#include "formats/synch_entry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/os_time.h"
#include "tests/support/raised_text.h"

namespace {

using vault_test::raisedText;

// Assigns the field directly, because SetPeripheral merges its argument with the old word and the
// tests need the exact bits.
VSynchEntry withPeripheral(unsigned word) {
  VSynchEntry entry;
  entry.peripheral = word;
  return entry;
}

TEST(SynchEntry, DefaultEntryText) {
  // A new entry is active and has serial number 1, not 0; an empty peripheral word prints as
  // nothing.
  VSynchEntry entry;
  EXPECT_EQ(entry.ToString(),
            "active: 1; synchnum: 0; synchcmp: 0; serialNumber: 0x1; flags: 0x0; "
            "backuptime: 00-000-0000 00:00:00.00 +0000; storageBytes: 0; originalBytes: 0; "
            "totalComprBytes: 0; deltaComprBytes: 0; peripheral: ; location: ; retopt: 0.0.0.0.0");
  EXPECT_EQ(VSynchEntry::IMPOSSIBLE_SAFESET_NUMBER, 0xFFFFFFFFu);
  EXPECT_STREQ(VSynchEntry::UPGRADED_POOL_PREFIX, "UPGV5_");
}

TEST(SynchEntry, TextShowsEveryFieldAndRetentionWordsOneToFive) {
  VSynchEntry entry;
  entry.active = false;
  entry.synchnum = 7;
  entry.synchcmp = 6;
  entry.serialNumber = 0xABC;
  entry.flags = 0x21;
  // Larger than 32 bits can hold, so a byte count cut to one word would print a different number.
  entry.storageBytes = VBigInt(5000000000ULL);
  entry.peripheral = 0x10202;
  entry.location = "C:\\data\\set7";
  // Word 0 becomes 10 and word 5 becomes 15; the text expected below starts at 11, which proves
  // word 0 is left out.
  for (unsigned i = 0; i < 6; ++i) entry.retopt[i] = 10 + i;
  std::string text = entry.ToString();
  EXPECT_NE(text.find("active: 0; synchnum: 7; synchcmp: 6; serialNumber: 0xABC; flags: 0x21; "), std::string::npos);
  EXPECT_NE(text.find("storageBytes: 5000000000; "), std::string::npos);
  EXPECT_NE(text.find("peripheral: OnlineLocalDisk; location: C:\\data\\set7; retopt: 11.12.13.14.15"),
            std::string::npos);
}

TEST(SynchEntry, PeripheralNames) {
  // The names of the high bits come first, then those of the low bits, whatever the order of the
  // operands here.
  EXPECT_EQ(VSynchEntry::PeripheralToString(0x1 | 0x2 | 0x400 | 0x10000 | 0x20000), "OnlineSecondaryNullLocalTape");
  // The deletion mark has no name of its own, so a word holding nothing else gives empty text.
  EXPECT_EQ(VSynchEntry::PeripheralToString(0x2000000), "");
  EXPECT_EQ(VSynchEntry::PeripheralToString(0x11C081D),
            "OfflineWorkAreaMetadataReplicatedNullViRadoruOSMVMSERVERWorm");
}

// One row per storage class byte: the tests that must hold for it.
struct ClassRow {
  // Bits 16 to 23 of the peripheral word, shifted down; the loop shifts them back up.
  unsigned byte;
  bool online, onlinePartial, secondaryOnline, detached, attached, secondary, offline, recalled, archive,
      workArea, onlineBit, offlineBit, workAreaBit, compareOnline;
};

TEST(SynchEntry, StorageClassTests) {
  // The OFFLINE bit alone does not make an entry offline. 0x04 is offline, 0x05 and 0x0C carry a
  // second bit and count as recalled, and all three are archive. 0x06 has the bit too but is a
  // detached secondary, neither offline nor archive. compareOnline is wider than IsOnline: it also
  // accepts 0x11, 0x02 and 0x05.
  const ClassRow rows[] = {
      // byte  onl    part   2ndOn  detach attach 2nd    off    recall arch   work   onB    offB   workB  cmpOn
      {0x01, true, false, false, false, false, false, false, false, false, false, true, false, false, true},
      {0x11, false, true, false, false, false, false, false, false, false, false, true, false, false, true},
      {0x02, false, false, true, false, true, true, false, false, false, false, false, false, false, true},
      {0x06, false, false, false, true, false, true, false, false, false, false, false, true, false, false},
      {0x04, false, false, false, false, false, false, true, false, true, false, false, true, false, false},
      {0x05, false, false, false, false, false, false, false, true, true, false, true, true, false, true},
      {0x0C, false, false, false, false, false, false, false, true, true, false, false, true, true, false},
      {0x08, false, false, false, false, false, false, false, false, false, true, false, false, true, false},
  };
  for (const ClassRow& row : rows) {
    SCOPED_TRACE(row.byte);
    // Device bits and marks do not change the storage class.
    VSynchEntry entry = withPeripheral((row.byte << 16) | 0x3000202);
    EXPECT_EQ(entry.IsOnline(), row.online);
    EXPECT_EQ(entry.IsOnlinePartial(), row.onlinePartial);
    EXPECT_EQ(entry.IsSecondaryOnline(), row.secondaryOnline);
    EXPECT_EQ(entry.IsDetachedSecondary(), row.detached);
    EXPECT_EQ(entry.IsAttachedSecondary(), row.attached);
    EXPECT_EQ(entry.IsSecondary(), row.secondary);
    EXPECT_EQ(entry.IsOffline(), row.offline);
    // The archive, member and static forms must agree with IsOffline, so all four share one
    // column.
    EXPECT_EQ(entry.IsArchiveOffline(), row.offline);
    EXPECT_EQ(entry.compareOffline(), row.offline);
    EXPECT_EQ(VSynchEntry::compareOffline(entry.peripheral), row.offline);
    EXPECT_EQ(entry.IsRecalled(), row.recalled);
    EXPECT_EQ(entry.IsArchive(), row.archive);
    EXPECT_EQ(entry.IsWorkArea(), row.workArea);
    EXPECT_EQ(entry.HasOnlineBit(), row.onlineBit);
    EXPECT_EQ(entry.HasOfflineBit(), row.offlineBit);
    EXPECT_EQ(entry.HasWorkAreaBit(), row.workAreaBit);
    EXPECT_EQ(VSynchEntry::compareWorkarea(entry.peripheral), row.workAreaBit);
    EXPECT_EQ(entry.compareOnline(), row.compareOnline);
    EXPECT_EQ(VSynchEntry::compareOnline(entry.peripheral), row.compareOnline);
    EXPECT_TRUE(entry.IsReplicated());
    EXPECT_TRUE(entry.isMarkedForDeletion());
  }
}

TEST(SynchEntry, BackupTypeBits) {
  // Each row isolates one type or option bit. 0xF18 fills the retention bits to give 15, while
  // 0x1080 sets bit 12, just above them, and must still give 0.
  const struct {
    unsigned flags;
    bool full, incremental, differential, deltized, compressed, encrypted, autoUpdated;
    unsigned retention;
  } rows[] = {
      {0x001, true, false, false, false, false, false, false, 0},
      {0x002, false, true, false, false, false, false, false, 0},
      {0x004, false, false, true, false, false, false, false, 0},
      {0xF18, false, false, false, true, false, false, false, 15},
      {0x020, false, false, false, false, true, false, false, 0},
      {0x340, false, false, false, false, false, true, false, 3},
      {0x1080, false, false, false, false, false, false, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flags);
    VSynchEntry entry;
    entry.flags = row.flags;
    EXPECT_EQ(entry.IsFullBackup(), row.full);
    EXPECT_EQ(entry.IsIncrementalBackup(), row.incremental);
    EXPECT_EQ(entry.IsDifferentialBackup(), row.differential);
    EXPECT_EQ(entry.IsDeltized(), row.deltized);
    EXPECT_EQ(entry.IsCompressed(), row.compressed);
    EXPECT_EQ(entry.IsEncrypted(), row.encrypted);
    EXPECT_EQ(entry.IsAutoUpdated(), row.autoUpdated);
    EXPECT_EQ(entry.GetRetentionID(), row.retention);
  }
}

TEST(SynchEntry, PeripheralSetters) {
  VSynchEntry entry = withPeripheral(0x2 | 0x1000000 | 0x2000000);
  // Starting from 0x3000002, the new class goes in and the device bit 0x2 stays, but both marks
  // are dropped because the argument has none.
  EXPECT_EQ(entry.SetPeripheral(0x10000).peripheral, 0x10002u);
  EXPECT_EQ(entry.SetReplicated(true).peripheral, 0x1010002u);
  EXPECT_EQ(entry.setMarkedForDeletion(true).peripheral, 0x3010002u);
  // Clearing one mark must leave the other: 0x3010002 becomes 0x2010002.
  EXPECT_EQ(entry.SetReplicated(false).peripheral, 0x2010002u);
  EXPECT_EQ(entry.setMarkedForDeletion(false).peripheral, 0x10002u);
  // An argument without a class byte keeps the old class, here 0x01, and takes over only the top
  // byte.
  EXPECT_EQ(entry.SetPeripheral(0x5000000).peripheral, 0x5010002u);
  // Zero therefore does not empty the word: it clears the top byte and keeps class and device
  // bits.
  EXPECT_EQ(entry.SetPeripheral(0).peripheral, 0x10002u);
}

TEST(SynchEntry, RetentionAndCategorySetters) {
  VSynchEntry entry;
  // The upper half is filled on purpose, to show that setting a retention ID clears it.
  entry.flags = 0xFFFF0021;
  EXPECT_EQ(entry.SetRetentionID(15).GetRetentionID(), 15u);
  // 15 << 8 is 0xF00, added to the untouched low byte 0x21.
  EXPECT_EQ(entry.flags, 0xF21u);
  // 16 needs a fifth bit; it is refused before the word changes.
  EXPECT_EQ(raisedText([&] { entry.SetRetentionID(16); }), "Invalid retention ID");
  EXPECT_EQ(entry.flags, 0xF21u);

  entry.SetBackupCategory(0x22);
  // The 0xF00 set above is gone: the category replaces the word instead of being merged into it.
  EXPECT_EQ(entry.flags, 0x22u);
  EXPECT_TRUE(entry.IsIncrementalBackup());
  EXPECT_TRUE(entry.IsCompressed());
  // Exactly one of the three lowest bits must be set: 3 has two, 0x107 has three, and 0x10, 0 and
  // 8 have none.
  for (unsigned bad : {3u, 0x10u, 0u, 8u, 0x107u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(raisedText([&] { entry.SetBackupCategory(bad); }), "Invalid backup category");
    EXPECT_EQ(entry.flags, 0x22u);
  }
  entry.SetRetentionID(5);
  // Bits above the low byte are accepted but dropped, so 0x1F01 stores 0x01 and the retention ID 5
  // returns to 0.
  entry.SetBackupCategory(0x1F01);
  EXPECT_EQ(entry.flags, 0x01u);
  EXPECT_EQ(entry.GetRetentionID(), 0u);
}

TEST(SynchEntry, ConsistencyChecksInOrder) {
  VSynchEntry mine;
  mine.synchnum = 4;
  mine.serialNumber = 9;
  VSynchEntry other = mine;
  // A different previous number is allowed, since the check covers only active, synchnum and
  // serialNumber.
  other.synchcmp = 3;
  EXPECT_NO_THROW(mine.checkConsistency(other));

  // Mismatches are added from the last field checked to the first and none is repaired, so each
  // message proves that its field is tested before the ones already broken.
  other.serialNumber = 10;
  EXPECT_EQ(raisedText([&] { mine.checkConsistency(other); }),
            "Sync entry has inconsistent data m_serialNumber (this=9, other=10)");
  other.synchnum = 5;
  EXPECT_EQ(raisedText([&] { mine.checkConsistency(other); }),
            "Sync entry has inconsistent data m_synchnum (this=4, other=5)");
  other.active = false;
  EXPECT_EQ(raisedText([&] { mine.checkConsistency(other); }),
            "Sync entry has inconsistent data m_bActive (this=1, other=0)");
}

TEST(SynchEntry, AdjustCopiesTheSafesetFactsOnly) {
  VSynchEntry mine;
  mine.synchnum = 4;
  mine.synchcmp = 2;
  mine.peripheral = 0x10002;
  mine.location = "C:\\one";
  VSynchEntry other = mine;
  other.synchcmp = 3;
  other.flags = 0x41;
  other.backuptime = isotime(2024, 5, 6, 7, 8, 9);
  other.storageBytes = 1;
  other.originalBytes = 2;
  other.totalComprBytes = 3;
  other.deltaComprBytes = 4;
  other.peripheral = 0x40008;
  other.location = "C:\\two";
  other.retopt[0] = 1;
  other.retopt[5] = 6;
  // Without a difference to begin with, the checks after adjust would prove nothing, so the test
  // stops here.
  ASSERT_TRUE(mine.needAdjustment(other));
  mine.adjust(other);
  EXPECT_FALSE(mine.needAdjustment(other));
  // Still unequal, because synchcmp, peripheral and location remain each entry's own.
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine.synchcmp, 2u);
  EXPECT_EQ(mine.peripheral, 0x10002u);
  EXPECT_EQ(mine.location, VFileName("C:\\one"));
  EXPECT_EQ(mine.flags, 0x41u);
  EXPECT_EQ(dat_compare(&mine.backuptime, &other.backuptime), 0);
  EXPECT_EQ(mine.deltaComprBytes.GetInt64(), 4);
  EXPECT_EQ(mine.retopt[5], 6u);

  // Same synchnum but another serial number, so this is a different safeset. The changed flags
  // would reveal a copy made before the consistency check.
  VSynchEntry stranger = other;
  stranger.serialNumber = 2;
  stranger.flags = 0x2;
  VSynchEntry before = mine;
  EXPECT_THROW(mine.adjust(stranger), std::exception);
  // A refused adjust must leave the entry exactly as it was.
  EXPECT_EQ(mine, before);
}

TEST(SynchEntry, NeedAdjustmentAgainstEquality) {
  VSynchEntry base;
  base.synchnum = 8;
  // Each change, and whether needAdjustment sees it; operator== sees all.
  const struct {
    const char* what;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(VSynchEntry&);
    bool needs;
  } rows[] = {
      {"location", [](VSynchEntry& e) { e.location = "C:\\elsewhere"; }, false},
      {"peripheral", [](VSynchEntry& e) { e.peripheral = 0x10000; }, false},
      {"synchcmp", [](VSynchEntry& e) { e.synchcmp = 7; }, false},
      {"active", [](VSynchEntry& e) { e.active = false; }, true},
      {"synchnum", [](VSynchEntry& e) { e.synchnum = 9; }, true},
      {"serial", [](VSynchEntry& e) { e.serialNumber = 5; }, true},
      {"flags", [](VSynchEntry& e) { e.flags = 1; }, true},
      {"time reserved byte", [](VSynchEntry& e) { e.backuptime.reserved[3] = 1; }, true},
      {"storage", [](VSynchEntry& e) { e.storageBytes = VBigInt(0u, 1u); }, true},
      {"original", [](VSynchEntry& e) { e.originalBytes = 1; }, true},
      {"total", [](VSynchEntry& e) { e.totalComprBytes = 1; }, true},
      {"delta", [](VSynchEntry& e) { e.deltaComprBytes = 1; }, true},
      {"retention word 0", [](VSynchEntry& e) { e.retopt[0] = 1; }, true},
      {"retention word 5", [](VSynchEntry& e) { e.retopt[5] = 1; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from a fresh copy, so exactly one field differs from base.
    VSynchEntry changed = base;
    EXPECT_TRUE(changed == base);
    row.change(changed);
    // The three false rows are the fields adjust leaves alone; if needAdjustment counted them, an
    // adjusted entry would go on asking for adjustment.
    EXPECT_EQ(changed.needAdjustment(base), row.needs);
    EXPECT_FALSE(changed == base);
    EXPECT_TRUE(changed != base);
  }
}

TEST(SynchEntry, CompareIsTheSignedDifference) {
  VSynchEntry five;
  five.synchnum = 5;
  VSynchEntry seven;
  seven.synchnum = 7;
  EXPECT_EQ(five.Compare(seven), -2);
  EXPECT_EQ(seven.Compare(five), 2);
  // Exactly 2^31 above five: the unsigned difference wraps to 0x80000000, the lowest int, rather
  // than being clamped.
  seven.synchnum = 0x80000005u;
  EXPECT_EQ(five.Compare(seven), static_cast<int>(0x80000000u));
}

// Freezes the wall clock for as long as the object lives. The tick, counter and sleep functions
// stay those of the source in use before.
class FixedClock {
 public:
  // saved_ is already filled by its member initialiser when the body runs, so its functions can be
  // passed on here.
  FixedClock() { saved_ = os_time::setSource({now, saved_.queryPerformanceFrequency, saved_.queryPerformanceCounter,
                                              saved_.getTickCount, saved_.sleep}); }
  ~FixedClock() { os_time::setSource(saved_); }

 private:
  // The third value is the day of the week, so this is 5 March 2026, 10:20:30 and 456 ms; the
  // serial number uses 45 hundredths of it.
  static void now(SYSTEMTIME* st) { *st = SYSTEMTIME{2026, 3, 4, 5, 10, 20, 30, 456}; }
  os_time::Source saved_ = os_time::source();
};

TEST(SynchEntry, SerialNumbers) {
  VSynchEntry entry;
  EXPECT_EQ(entry.GetSerialNumber(), 1u);
  {
    FixedClock clock;
    // Clock part ((31*2+4)*86400 + 10*3600 + 20*60 + 30)*100 + 45, old serial 1 >> 1 = 0,
    // seconds since 1970 of 2026-03-05 10:20:30 UTC.
    EXPECT_EQ(entry.SetSerialNumber(0), 0x2235FB25u ^ 0x69A958EEu);
    // With the clock frozen, only the old number can change the result: 0x1234 >> 1 is 0x91A, the
    // middle term below.
    entry.serialNumber = 0x1234;
    EXPECT_EQ(entry.SetSerialNumber(0), 0x2235FB25u ^ (0x1234u >> 1) ^ 0x69A958EEu);
    EXPECT_EQ(entry.GetSerialNumber(), 0x2235FB25u ^ 0x91Au ^ 0x69A958EEu);
  }
  // The real clock is back here, which does not matter: a number other than 0 is stored as given.
  EXPECT_EQ(entry.SetSerialNumber(77), 77u);
  EXPECT_EQ(entry.GetSerialNumber(), 77u);
}

}  // namespace
