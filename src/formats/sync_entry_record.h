#pragma once
// SyncEntryRecord: the 605-byte record of one synchronisation entry in the
// current synchronisation files, kept as its file image and packed field by
// field (little-endian):
//     0 active (1)          1 synchnum (4)        5 synchcmp (4)
//     9 serialNumber (4)   13 flags (4)          17 backuptime (16)
//    33 storageBytes (8)   41 originalBytes (8)  49 totalComprBytes (8)
//    57 deltaComprBytes (8) 65 peripheral (4)    69 location (512, NUL-ended)
//   581 retention options (6 x 4)

#include <cstdint>
#include <string>

class VSynchEntry;

class SyncEntryRecord {
 public:
  static constexpr std::uint32_t SIZE = 605;
  static constexpr std::uint32_t LOCATION_OFFSET = 69;
  static constexpr std::uint32_t LOCATION_SIZE = 512;
  static constexpr std::uint32_t PERIPHERAL_OFFSET = 65;

  // All bytes zero.
  SyncEntryRecord();
  // A location of LOCATION_SIZE characters or more raises std::length_error:
  // the field keeps its terminator.
  explicit SyncEntryRecord(const VSynchEntry& entry);
  // From a file image of SIZE bytes.
  explicit SyncEntryRecord(const unsigned char* image);

  // A default entry with the record's fields; the location in the default
  // name space. A location field without its terminator raises
  // std::length_error.
  operator VSynchEntry() const;

  std::uint32_t synchnum() const;
  std::uint32_t peripheral() const;
  const unsigned char* data() const { return image_; }
  unsigned char* data() { return image_; }

 private:
  unsigned char image_[SIZE];
};
