/*
 * Keeps one safeset's record in public fields and decodes two packed words by mask. In peripheral,
 * bits 16 to 23 form the storage class byte: some tests compare it whole, others look at one bit,
 * so they can disagree on the same entry. In flags the low byte holds the backup type and its
 * options, and bits 8 to 11 the retention ID. To bring two copies of an entry into line,
 * needAdjustment finds a difference, checkConsistency raises if they are not the same safeset, and
 * adjust copies the shared facts.
 */
#pragma once
// One safeset's synchronisation entry: whether it still exists, its number and
// the one it builds on, the kind of backup, when it was taken, its byte counts,
// where its data lives and its retention options.

#include <cstdint>
#include <string>

#include "foundation/big_int.h"
#include "foundation/file_name.h"
#include "foundation/iso_time.h"

class VSynchEntry {
 public:
  static const std::uint32_t IMPOSSIBLE_SAFESET_NUMBER;
  static const char* const UPGRADED_POOL_PREFIX;

  VSynchEntry();
  VSynchEntry(const VSynchEntry&) = default;
  VSynchEntry& operator=(const VSynchEntry&) = default;
  ~VSynchEntry() = default;

  // Peripheral word.
  bool IsOnline() const { return storageClassByte() == 0x01; }
  // 0x11 is ONLINE together with METADATA, so such an entry fails IsOnline, which wants 0x01
  // exactly.
  bool IsOnlinePartial() const { return storageClassByte() == 0x11; }
  bool IsSecondaryOnline() const { return storageClassByte() == 0x02; }
  bool IsDetachedSecondary() const { return storageClassByte() == 0x06; }
  // Every class with the SECONDARY bit other than exactly 0x06 counts, so 0x02 is both attached
  // and secondary online.
  bool IsAttachedSecondary() const { return IsSecondary() && storageClassByte() != 0x06; }
  bool IsSecondary() const { return (peripheral & SECONDARY) != 0; }
  bool IsOffline() const { return compareOffline(peripheral); }
  bool IsArchiveOffline() const { return IsOffline(); }
  bool compareOffline() const { return IsOffline(); }
  bool IsRecalled() const;
  bool IsArchive() const;
  bool IsWorkArea() const { return storageClassByte() == 0x08; }
  // Looks at the single bit: class 0x05 has it and yet is not IsOnline.
  bool HasOnlineBit() const { return (peripheral & ONLINE) != 0; }
  bool HasOfflineBit() const { return (peripheral & OFFLINE) != 0; }
  bool HasWorkAreaBit() const { return (peripheral & WORKAREA) != 0; }
  bool IsReplicated() const { return (peripheral & REPLICATED) != 0; }
  bool isMarkedForDeletion() const { return (peripheral & MARKED_FOR_DELETION) != 0; }
  bool compareOnline() const { return compareOnline(peripheral); }

  // Predicates over bare peripheral words.
  static bool compareOnline(unsigned word);
  static bool compareOffline(unsigned word);
  static bool compareWorkarea(unsigned word);

  // Backup-type word.
  bool IsFullBackup() const { return (flags & 0x1) != 0; }
  bool IsIncrementalBackup() const { return (flags & 0x2) != 0; }
  bool IsDifferentialBackup() const { return (flags & 0x4) != 0; }
  bool IsDeltized() const { return (flags & 0x10) != 0; }
  bool IsCompressed() const { return (flags & 0x20) != 0; }
  bool IsEncrypted() const { return (flags & 0x40) != 0; }
  bool IsAutoUpdated() const { return (flags & 0x80) != 0; }
  // Four bits, so 0 to 15: flags 0x340 gives 3, and bit 12 and above are ignored.
  unsigned GetRetentionID() const { return (flags >> 8) & 0xF; }

  VSynchEntry& SetPeripheral(unsigned p);
  VSynchEntry& SetReplicated(bool on);
  VSynchEntry& setMarkedForDeletion(bool on);
  VSynchEntry& SetRetentionID(unsigned id);
  // Replaces the whole flags word, retention ID included, so call SetRetentionID after it.
  void SetBackupCategory(unsigned category);
  // 0 makes a new number from the clock and the old number.
  unsigned SetSerialNumber(unsigned n);
  unsigned GetSerialNumber() const { return serialNumber; }

  int Compare(const VSynchEntry& other) const;
  bool operator==(const VSynchEntry& other) const;
  bool operator!=(const VSynchEntry& other) const { return !(*this == other); }
  bool needAdjustment(const VSynchEntry& other) const;
  void checkConsistency(const VSynchEntry& other) const;
  void adjust(const VSynchEntry& other);

  std::string ToString() const;
  static std::string PeripheralToString(unsigned word);

  static constexpr std::uint32_t ONLINE = 0x10000;
  static constexpr std::uint32_t SECONDARY = 0x20000;
  static constexpr std::uint32_t OFFLINE = 0x40000;
  static constexpr std::uint32_t WORKAREA = 0x80000;
  static constexpr std::uint32_t METADATA = 0x100000;
  // This mark and the next lie above the class byte, so setting them leaves the storage class
  // tests unchanged.
  static constexpr std::uint32_t REPLICATED = 0x1000000;
  static constexpr std::uint32_t MARKED_FOR_DELETION = 0x2000000;

  // VSynchSet's lookups pass over an inactive entry, though it stays in the set's map.
  bool active;
  std::uint32_t synchnum;
  // 0 means there is no previous safeset.
  std::uint32_t synchcmp;
  std::uint32_t serialNumber;
  std::uint32_t flags;
  isotime backuptime;
  VBigInt storageBytes;
  VBigInt originalBytes;
  VBigInt totalComprBytes;
  VBigInt deltaComprBytes;
  std::uint32_t peripheral;
  VFileName location;
  // ToString prints words 1 to 5 only, but word 0 still counts in comparisons.
  std::uint32_t retopt[6];

 protected:
  std::uint32_t GetStorageClass() const { return peripheral & 0xFF0000; }

 private:
  unsigned storageClassByte() const { return GetStorageClass() >> 16; }
};
