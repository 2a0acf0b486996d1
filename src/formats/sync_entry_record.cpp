/*
 * Converts a VSynchEntry to and from its fixed file image of 605 bytes. One constructor packs the
 * fields at their offsets and the conversion operator unpacks them from the same offsets, so the
 * two must change together. An image taken from a file is copied unchecked; a location without its
 * terminator is noticed only when the record is converted.
 */
#include "formats/sync_entry_record.h"

#include <cstring>
#include <stdexcept>

#include "formats/synch_entry.h"
#include "platform/coding.h"

namespace {

using namespace coding;

// Each offset is the one before plus that field's width, for example 17 + 16 = 33. Fields such as
// synchnum at 1 are unaligned, so they are read and written by bytes and not through a struct.
constexpr std::size_t kActive = 0;
constexpr std::size_t kSynchnum = 1;
constexpr std::size_t kSynchcmp = 5;
constexpr std::size_t kSerial = 9;
constexpr std::size_t kFlags = 13;
constexpr std::size_t kTime = 17;
constexpr std::size_t kStorage = 33;
constexpr std::size_t kOriginal = 41;
constexpr std::size_t kTotalCompr = 49;
constexpr std::size_t kDeltaCompr = 57;
constexpr std::size_t kRetention = 581;

}  // namespace

SyncEntryRecord::SyncEntryRecord() { std::memset(image_, 0, sizeof(image_)); }

SyncEntryRecord::SyncEntryRecord(const unsigned char* image) { std::memcpy(image_, image, sizeof(image_)); }

// Starting from the zeroed image gives the location its terminator and makes every unused byte
// after it zero.
SyncEntryRecord::SyncEntryRecord(const VSynchEntry& entry) : SyncEntryRecord() {
  const std::string& location = entry.location.GetPath();
  // 511 characters is the longest that fits, as one byte must remain for the NUL. An over-long
  // path is refused, not cut.
  if (location.size() >= LOCATION_SIZE) {
    throw std::length_error("a location of " + std::to_string(location.size()) +
                            " characters does not fit a synchronisation record");
  }
  image_[kActive] = entry.active ? 1 : 0;
  put_le32(image_ + kSynchnum, entry.synchnum);
  put_le32(image_ + kSynchcmp, entry.synchcmp);
  put_le32(image_ + kSerial, entry.serialNumber);
  put_le32(image_ + kFlags, entry.flags);
  unsigned char time[16];
  isotimeToBytes(entry.backuptime, time);
  std::memcpy(image_ + kTime, time, sizeof(time));
  // The sizes are signed; the cast keeps the bits, so -1 is stored as eight 0xFF bytes and comes
  // back as -1.
  put_le64(image_ + kStorage, static_cast<std::uint64_t>(entry.storageBytes.GetInt64()));
  put_le64(image_ + kOriginal, static_cast<std::uint64_t>(entry.originalBytes.GetInt64()));
  put_le64(image_ + kTotalCompr, static_cast<std::uint64_t>(entry.totalComprBytes.GetInt64()));
  put_le64(image_ + kDeltaCompr, static_cast<std::uint64_t>(entry.deltaComprBytes.GetInt64()));
  put_le32(image_ + PERIPHERAL_OFFSET, entry.peripheral);
  std::memcpy(image_ + LOCATION_OFFSET, location.data(), location.size());
  // The last value starts at 581 + 4 * 5 = 601 and ends with the record at 605.
  for (int i = 0; i < 6; ++i) put_le32(image_ + kRetention + 4 * i, entry.retopt[i]);
}

SyncEntryRecord::operator VSynchEntry() const {
  VSynchEntry entry;
  // Any value but 0 counts as active, though only 1 is written.
  entry.active = image_[kActive] != 0;
  entry.synchnum = get_le32(image_ + kSynchnum);
  entry.synchcmp = get_le32(image_ + kSynchcmp);
  entry.serialNumber = get_le32(image_ + kSerial);
  entry.flags = get_le32(image_ + kFlags);
  unsigned char time[16];
  std::memcpy(time, image_ + kTime, sizeof(time));
  entry.backuptime = isotimeFromBytes(time);
  entry.storageBytes = VBigInt(static_cast<long long>(get_le64(image_ + kStorage)));
  entry.originalBytes = VBigInt(static_cast<long long>(get_le64(image_ + kOriginal)));
  entry.totalComprBytes = VBigInt(static_cast<long long>(get_le64(image_ + kTotalCompr)));
  entry.deltaComprBytes = VBigInt(static_cast<long long>(get_le64(image_ + kDeltaCompr)));
  entry.peripheral = peripheral();
  const char* text = reinterpret_cast<const char*>(image_ + LOCATION_OFFSET);
  // The search stops at the end of the field, so a missing NUL cannot lead it into the retention
  // values.
  const std::size_t length = strnlen(text, LOCATION_SIZE);
  if (length == LOCATION_SIZE) throw std::length_error("a synchronisation record's location has no terminator");
  entry.location.SetName(std::string(text, length));
  for (int i = 0; i < 6; ++i) entry.retopt[i] = get_le32(image_ + kRetention + 4 * i);
  return entry;
}

// Reads the one field from the image, so it works even when the location would make the conversion
// raise.
std::uint32_t SyncEntryRecord::synchnum() const { return get_le32(image_ + kSynchnum); }

std::uint32_t SyncEntryRecord::peripheral() const { return get_le32(image_ + PERIPHERAL_OFFSET); }
