/*
 * Holds one synchronisation entry as plain fields and bit words, and brings two copies of it into
 * line. Setters pack values into the shared words flags and peripheral, so their order matters.
 * For reconciling, needAdjustment tells whether two copies differ, and adjust first has
 * checkConsistency confirm that both describe the same entry, then copies the remaining data. The
 * text form at the end is built from the same fields, with the peripheral word spelled out through
 * a name table.
 */
#include "formats/synch_entry.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "foundation/os_time.h"

const std::uint32_t VSynchEntry::IMPOSSIBLE_SAFESET_NUMBER = 0xFFFFFFFFu;
const char* const VSynchEntry::UPGRADED_POOL_PREFIX = "UPGV5_";

namespace {

struct PeripheralName {
  std::uint32_t bit;
  const char* name;
};

// The order of the text form.
const PeripheralName kPeripheralNames[] = {
    {0x10000, "Online"}, {0x20000, "Secondary"}, {0x40000, "Offline"}, {0x80000, "WorkArea"},
    {0x100000, "Metadata"}, {0x1000000, "Replicated"}, {0x1, "Null"}, {0x2, "Local"},
    {0x4, "ViRadoru"}, {0x8, "OSM"}, {0x10, "VMSERVER"}, {0x200, "Disk"},
    {0x400, "Tape"}, {0x800, "Worm"},
};

// 100 ns intervals from 1601 to 1970.
constexpr unsigned long long kUnixEpochAsFiletime = 116444736000000000ULL;

// Yields 0 when the conversion fails or the clock stands before 1970, so the subtraction cannot
// wrap. FILETIME counts 100 ns units, hence the division by 10,000,000.
std::uint32_t secondsSince1970() {
  SYSTEMTIME st;
  os_time::source().getSystemTime(&st);
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  unsigned long long value = platform::filetime_to_u64(ft);
  if (value < kUnixEpochAsFiletime) return 0;
  return static_cast<std::uint32_t>((value - kUnixEpochAsFiletime) / 10000000ULL);
}

[[noreturn]] void throwInconsistent(const char* field, unsigned mine, unsigned theirs) {
  throw std::runtime_error(std::string("Sync entry has inconsistent data ") + field + " (this=" +
                           std::to_string(mine) + ", other=" + std::to_string(theirs) + ")");
}

}  // namespace

VSynchEntry::VSynchEntry()
    : active(true),
      synchnum(0),
      synchcmp(0),
      serialNumber(1),
      flags(0),
      backuptime(NULL_ISOTIME),
      peripheral(0),
      retopt{0, 0, 0, 0, 0, 0} {}

// The values accepted here are a subset of those of IsArchive, so a recalled entry also counts as
// an archive one; keep both lists in step.
bool VSynchEntry::IsRecalled() const {
  unsigned byte = storageClassByte();
  return byte == 0x05 || byte == 0x0C;
}

bool VSynchEntry::IsArchive() const {
  unsigned byte = storageClassByte();
  return byte == 0x04 || byte == 0x05 || byte == 0x0C;
}

// SECONDARY counts as online only while OFFLINE is clear; ONLINE wins whatever else is set.
bool VSynchEntry::compareOnline(unsigned word) {
  return (word & ONLINE) != 0 || ((word & SECONDARY) != 0 && (word & OFFLINE) == 0);
}

// Compares all of bits 16 to 23, so a further bit set there beside OFFLINE makes this false; bits
// outside that range are ignored.
bool VSynchEntry::compareOffline(unsigned word) { return (word & 0xFF0000) == OFFLINE; }

bool VSynchEntry::compareWorkarea(unsigned word) { return (word & WORKAREA) != 0; }

VSynchEntry& VSynchEntry::SetPeripheral(unsigned p) {
  // Replaces the top byte only: 0x01010002 with p 0x04000000 gives 0x04010002. The Replicated bit
  // 0x1000000 lies in that byte and is lost unless p carries it. Lower bits of p are added,
  // without clearing those already set.
  peripheral = (peripheral & 0x00FFFFFFu) | p;
  return *this;
}

VSynchEntry& VSynchEntry::SetReplicated(bool on) {
  peripheral = on ? (peripheral | REPLICATED) : (peripheral & ~REPLICATED);
  return *this;
}

VSynchEntry& VSynchEntry::setMarkedForDeletion(bool on) {
  peripheral = on ? (peripheral | MARKED_FOR_DELETION) : (peripheral & ~MARKED_FOR_DELETION);
  return *this;
}

VSynchEntry& VSynchEntry::SetRetentionID(unsigned id) {
  if (id > 15) throw std::runtime_error("Invalid retention ID");
  // The ID occupies bits 8 to 11, hence the limit of 15: flags 0x0012 with ID 5 become 0x0512.
  flags = (flags & 0xF0FFu) | (id << 8);
  return *this;
}

void VSynchEntry::SetBackupCategory(unsigned category) {
  unsigned nibble = category & 0xF;
  if (nibble != 1 && nibble != 2 && nibble != 4) throw std::runtime_error("Invalid backup category");
  // Overwrites the whole word, retention ID included, so SetRetentionID has to come after this
  // call. Only the low nibble is checked; bits 4 to 7 are stored as given.
  flags = category & 0xFF;
}

// A nonzero n is stored as it is; 0 asks for a number generated from the clock and the previous
// serial.
unsigned VSynchEntry::SetSerialNumber(unsigned n) {
  if (n != 0) {
    serialNumber = n;
    return serialNumber;
  }
  isotime now;
  dat_lcltime(&now);
  // Hundredths of a second into the year, counting every month as 31 days: 1 February 10:00 gives
  // (31 * 86400 + 36000) * 100 = 271440000. The largest value, about 3.21 billion, still fits 32
  // bits.
  std::uint32_t s = ((31u * (now.month - 1u) + (now.day - 1u)) * 86400u + now.hour * 3600u +
                     now.minute * 60u + now.second) *
                        100u +
                    now.centiseconds;
  // The initial serial of 1 shifts to 0, so the first number generated for a new entry depends on
  // the clock alone.
  std::uint32_t serial = s ^ (serialNumber >> 1);
  serial ^= secondsSince1970();
  serialNumber = serial;
  return serialNumber;
}

int VSynchEntry::Compare(const VSynchEntry& other) const {
  // The signed difference keeps the order across wraparound: 2 against 0xFFFFFFFE gives 4, so 2
  // ranks later. This holds while the numbers are less than 2^31 apart.
  return static_cast<std::int32_t>(synchnum - other.synchnum);
}

namespace {

bool sameTime(const isotime& a, const isotime& b) {
  unsigned char left[16];
  unsigned char right[16];
  isotimeToBytes(a, left);
  isotimeToBytes(b, right);
  return std::memcmp(left, right, sizeof left) == 0;
}

bool sameCounts(const VSynchEntry& a, const VSynchEntry& b) {
  return a.storageBytes == b.storageBytes && a.originalBytes == b.originalBytes &&
         a.totalComprBytes == b.totalComprBytes && a.deltaComprBytes == b.deltaComprBytes;
}

bool sameRetention(const VSynchEntry& a, const VSynchEntry& b) {
  for (int i = 0; i < 6; ++i) {
    if (a.retopt[i] != b.retopt[i]) return false;
  }
  return true;
}

}  // namespace

bool VSynchEntry::operator==(const VSynchEntry& other) const {
  return active == other.active && synchnum == other.synchnum && synchcmp == other.synchcmp &&
         serialNumber == other.serialNumber && flags == other.flags && sameTime(backuptime, other.backuptime) &&
         sameCounts(*this, other) && peripheral == other.peripheral && location == other.location &&
         sameRetention(*this, other);
}

// Leaves out synchcmp, peripheral and location, which operator== compares but adjust does not
// copy. A difference in active, synchnum or serialNumber also gives true, though adjust then
// throws instead of copying.
bool VSynchEntry::needAdjustment(const VSynchEntry& other) const {
  return active != other.active || synchnum != other.synchnum || serialNumber != other.serialNumber ||
         flags != other.flags || !sameTime(backuptime, other.backuptime) || !sameCounts(*this, other) ||
         !sameRetention(*this, other);
}

void VSynchEntry::checkConsistency(const VSynchEntry& other) const {
  if (active != other.active) throwInconsistent("m_bActive", active ? 1 : 0, other.active ? 1 : 0);
  if (synchnum != other.synchnum) throwInconsistent("m_synchnum", synchnum, other.synchnum);
  if (serialNumber != other.serialNumber) throwInconsistent("m_serialNumber", serialNumber, other.serialNumber);
}

void VSynchEntry::adjust(const VSynchEntry& other) {
  // Runs before the first assignment, so a mismatch throws with this entry unchanged.
  checkConsistency(other);
  flags = other.flags;
  backuptime = other.backuptime;
  storageBytes = other.storageBytes;
  originalBytes = other.originalBytes;
  totalComprBytes = other.totalComprBytes;
  deltaComprBytes = other.deltaComprBytes;
  for (int i = 0; i < 6; ++i) retopt[i] = other.retopt[i];
}

// Names are joined without a separator, in table order: 0x10002 gives "OnlineLocal". Bits absent
// from the table are dropped, and 0 gives an empty string.
std::string VSynchEntry::PeripheralToString(unsigned word) {
  std::string text;
  for (const PeripheralName& entry : kPeripheralNames) {
    if (word & entry.bit) text += entry.name;
  }
  return text;
}

std::string VSynchEntry::ToString() const {
  char time[40] = "";
  dat_iso2asc(time, &backuptime, 0, 1);
  char head[160];
  std::snprintf(head, sizeof head, "active: %d; synchnum: %u; synchcmp: %u; serialNumber: 0x%X; flags: 0x%X; ",
                active ? 1 : 0, synchnum, synchcmp, serialNumber, flags);
  std::string text = head;
  text += std::string("backuptime: ") + time + "; ";
  text += "storageBytes: " + storageBytes.GetNumStr() + "; ";
  text += "originalBytes: " + originalBytes.GetNumStr() + "; ";
  text += "totalComprBytes: " + totalComprBytes.GetNumStr() + "; ";
  text += "deltaComprBytes: " + deltaComprBytes.GetNumStr() + "; ";
  text += "peripheral: " + PeripheralToString(peripheral) + "; ";
  text += std::string("location: ") + location.c_str() + "; ";
  char tail[80];
  // retopt[0] is not printed although sameRetention compares it, so entries with equal text can
  // still be unequal.
  std::snprintf(tail, sizeof tail, "retopt: %u.%u.%u.%u.%u", retopt[1], retopt[2], retopt[3], retopt[4], retopt[5]);
  text += tail;
  return text;
}
