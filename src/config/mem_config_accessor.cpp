/*
 * Keeps settings in a shared memory block used by several processes, with a private copy in
 * `table`. A read first refreshes the copy if another process has stamped the block, then searches
 * it under a shared lock. A write holds the block's mutex across refresh, store and write-back, so
 * that it builds on the latest content. Where both locks are needed, the block's mutex is taken
 * before `lock`; keep that order to avoid deadlock.
 */
#include "config/mem_config_accessor.h"

#include <endian.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "foundation/log_call.h"
#include "platform/coding.h"
#include "platform/process.h"

namespace {

// The table starts with the entry count. Entry i has its hash at 4 + 4 * i and its value at 4004 +
// kSlotSize * i, so the same index serves both arrays.
const int kHashesOffset = 4;                        // in the table
const int kSlotsOffset = kHashesOffset + 4 * 1000;  // in the table
// One byte of each slot is kept for the terminating zero.
const std::size_t kMaxText = CMemConfigAccessor::kSlotSize - 1;
static_assert(CMemConfigAccessor::kChangeCountOffset >= CMemConfigAccessor::kTableOffset + CMemConfigAccessor::kTableSize &&
                  CMemConfigAccessor::kChangeCountOffset % 4 == 0,
              "the change count sits after the table, aligned for atomic access");

// The change count is a little-endian word that readers load while a
// writer may raise it, so it is read and written whole.
std::uint32_t* changeCountIn(void* block) {
  return reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(block) + CMemConfigAccessor::kChangeCountOffset);
}

}  // namespace

CMemConfigAccessor::CMemConfigAccessor()
    : table(kTableSize, 0), processId(GetCurrentProcessId()), memory(new CSharedMemoryUtil()) {
  if (!memory->Init(kBlockSize)) {
    throw std::runtime_error("Failed to allocate shared memory resource for the configuration data");
  }
  // Whatever the block's stamp says: an earlier process with this id may
  // have left it, and `table` must only ever hold a copy of the block.
  Locker held(*memory);
  std::unique_lock<std::shared_mutex> writer(lock);
  const std::uint8_t* block = static_cast<const std::uint8_t*>(memory->GetData());
  reservedWord = coding::get_le32(block + 4);
  std::memcpy(table.data(), block + kTableOffset, kTableSize);
  // Stamp and copy now agree, so the next refresh can skip copying until another process stamps
  // the block.
  stamp = processId;
  coding::put_le32(static_cast<std::uint8_t*>(memory->GetData()), stamp);
}

CMemConfigAccessor::~CMemConfigAccessor() {
  try {
    memory.reset();
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in CMemConfigAccessor::~CMemConfigAccessor: %s", error.what());
  } catch (...) {
    log_show(1, 4099, "%s", "Unknown error in CMemConfigAccessor::~CMemConfigAccessor");
  }
}

// Every process must compute the same hash, so each byte is taken as signed whatever the
// platform's plain char is, and the sum wraps at 32 bits. "AB" gives 65 * 31 + 66 = 2081. Letter
// case matters, unlike in the configuration tree.
std::uint32_t CMemConfigAccessor::getHashCode(const std::string& name) {
  std::uint32_t hash = 0;
  for (char c : name)
    hash = hash * 31u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  return hash;
}

// Copies the block only when another process stamped it after us; the
// mutex is re-entrant, so a writer already holding it comes through.
void CMemConfigAccessor::refresh() {
  Locker held(*memory);
  std::uint8_t* block = static_cast<std::uint8_t*>(memory->GetData());
  const std::uint32_t blockStamp = coding::get_le32(block);
  reservedWord = coding::get_le32(block + 4);
  // If process 10 finds stamp 20, it restamps the block with 10 and copies the table; its next
  // refresh returns here. Process 20 will then find 10 and copy in turn.
  if (blockStamp == processId && stamp == processId) return;
  // The stamp is set before the table is copied, but the block's mutex is held to the end, so no
  // other thread can take the early return on a half-filled table.
  stamp = processId;
  coding::put_le32(block, stamp);
  coding::put_le32(block + 4, reservedWord);
  std::unique_lock<std::shared_mutex> writer(lock);
  std::memcpy(table.data(), block + kTableOffset, kTableSize);
}

// Replaces the whole table in the block. The caller must have refreshed under the same hold of the
// mutex, or entries written by other processes in between would be lost.
void CMemConfigAccessor::writeBack() {
  Locker held(*memory);
  std::uint8_t* block = static_cast<std::uint8_t*>(memory->GetData());
  coding::put_le32(block, stamp);
  coding::put_le32(block + 4, reservedWord);
  {
    // The table is only read here, so a shared lock is enough. The store functions have released
    // their exclusive lock by now, which matters because std::shared_mutex is not re-entrant.
    std::shared_lock<std::shared_mutex> reader(lock);
    std::memcpy(block + kTableOffset, table.data(), kTableSize);
  }
  // After the table: a reader that sees the new count finds the new values.
  std::uint32_t* count = changeCountIn(block);
  // A separate load and store is enough because writers hold the block's mutex. The count wraps to
  // zero after 4294967295, so compare it for difference, not for order.
  __atomic_store_n(count, htole32(le32toh(__atomic_load_n(count, __ATOMIC_RELAXED)) + 1), __ATOMIC_RELEASE);
}

// Takes neither the mutex nor a copy, which makes it cheap to poll. The acquire load pairs with
// the release store in writeBack.
std::uint32_t CMemConfigAccessor::changeCount() const {
  return le32toh(__atomic_load_n(changeCountIn(memory->GetData()), __ATOMIC_ACQUIRE));
}

// The caller must hold `lock` for as long as it uses the returned pointer, which points into
// `table`. Null means either that the name is absent or that the count is out of range; `damaged`
// tells the two apart.
const std::uint8_t* CMemConfigAccessor::findSlot(const std::string& name, bool& damaged) const {
  const std::uint32_t count = coding::get_le32(table.data());
  // An impossible count would send the scan past the hash array, so it is rejected before any
  // entry is read.
  damaged = count > kMaxEntries;
  if (damaged) return nullptr;
  const std::uint32_t hash = getHashCode(name);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (coding::get_le32(table.data() + kHashesOffset + 4 * i) == hash) return table.data() + kSlotsOffset + kSlotSize * i;
  }
  return nullptr;
}

// A missing name is not a failure: the default is given and the result is true. False means a
// damaged table, and the default is still given.
template <class T>
bool CMemConfigAccessor::readNumber(const std::string& name, T& value, T defaultValue) {
  refresh();
  std::shared_lock<std::shared_mutex> reader(lock);
  bool damaged;
  const std::uint8_t* slot = findSlot(name, damaged);
  // Numbers are big-endian in their slots, while the count and hashes are little-endian. A stored
  // -1 is read as 4294967295 and cast back to -1 for the signed form.
  value = slot ? static_cast<T>(coding::get_be32(slot)) : defaultValue;
  return !damaged;
}

bool CMemConfigAccessor::readSetting(const std::string& name, std::uint16_t& value, std::uint16_t defaultValue) {
  return readNumber(name, value, defaultValue);
}

bool CMemConfigAccessor::readSetting(const std::string& name, std::uint32_t& value, std::uint32_t defaultValue) {
  return readNumber(name, value, defaultValue);
}

bool CMemConfigAccessor::readSetting(const std::string& name, std::int32_t& value, std::int32_t defaultValue) {
  return readNumber(name, value, defaultValue);
}

bool CMemConfigAccessor::readSetting(const std::string& name, bool& value, bool defaultValue) {
  std::uint32_t number = 0;
  const bool read = readNumber(name, number, static_cast<std::uint32_t>(defaultValue ? 1 : 0));
  // Any nonzero number counts as true, so a stored 2 reads as true.
  value = number != 0;
  return read;
}

bool CMemConfigAccessor::readSetting(const std::string& name, std::string& value, const std::string& defaultValue) {
  refresh();
  std::shared_lock<std::shared_mutex> reader(lock);
  bool damaged;
  const std::uint8_t* slot = findSlot(name, damaged);
  if (!slot) {
    value = defaultValue;
    return !damaged;
  }
  const char* text = reinterpret_cast<const char*>(slot);
  // The length is bounded by the slot, so a text without a terminating zero cannot run on into the
  // next entry.
  value.assign(text, ::strnlen(text, kSlotSize));
  return true;
}

bool CMemConfigAccessor::readSettings(const std::vector<std::string>& names, std::vector<std::string>& values,
                                      const std::vector<std::string>& defaults) {
  refresh();
  std::shared_lock<std::shared_mutex> reader(lock);
  bool damaged = false;
  // One shared lock covers the loop, so all the answers come from the same state of the table.
  // Results are appended to whatever `values` already holds.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint8_t* slot = findSlot(names[i], damaged);
    if (slot) {
      const char* text = reinterpret_cast<const char*>(slot);
      values.emplace_back(text, ::strnlen(text, kSlotSize));
    } else {
      // `defaults` may be shorter than `names`; the names beyond its end fall back to an empty
      // text.
      values.push_back(i < defaults.size() ? defaults[i] : std::string());
    }
  }
  // findSlot sets the flag anew on each call, but the count cannot change under the lock, so the
  // last answer holds for all. With no names the result is true.
  return !damaged;
}

// Finds the entry or appends one; null when the table is full or damaged. The caller must hold
// `lock` exclusively. With a count of 3, the hash goes to offset 16, the value to slot 3, and the
// count becomes 4.
std::uint8_t* CMemConfigAccessor::slotForStore(const std::string& name) {
  bool damaged;
  if (const std::uint8_t* found = findSlot(name, damaged)) return const_cast<std::uint8_t*>(found);
  const std::uint32_t count = coding::get_le32(table.data());
  if (damaged || count >= kMaxEntries) return nullptr;
  coding::put_le32(table.data() + kHashesOffset + 4 * count, getHashCode(name));
  coding::put_le32(table.data(), count + 1);
  return table.data() + kSlotsOffset + kSlotSize * count;
}

// Takes `lock` itself, so callers must not hold it.
bool CMemConfigAccessor::storeNumber(const std::string& name, std::uint32_t number) {
  std::unique_lock<std::shared_mutex> writer(lock);
  std::uint8_t* slot = slotForStore(name);
  if (slot) coding::put_be32(slot, number);
  return slot != nullptr;
}

bool CMemConfigAccessor::storeText(const std::string& name, const std::string& text) {
  std::unique_lock<std::shared_mutex> writer(lock);
  // Checked before a slot is sought, so that a text too long to store does not leave a new entry
  // behind.
  if (text.size() > kMaxText) return false;
  std::uint8_t* slot = slotForStore(name);
  // Copies the terminating zero too; the longest allowed text fills the slot exactly.
  if (slot) std::memcpy(slot, text.c_str(), text.size() + 1);
  return slot != nullptr;
}

template <class T>
bool CMemConfigAccessor::writeNumber(const std::string& name, T value) {
  // Held across all three steps. refresh and writeBack lock again, which the re-entrant mutex
  // allows; without this outer hold another process could write between them.
  Locker held(*memory);
  refresh();
  const bool stored = storeNumber(name, static_cast<std::uint32_t>(value));
  // Runs even when nothing was stored, so a failed write raises the change count as well.
  writeBack();
  return stored;
}

bool CMemConfigAccessor::writeSetting(const std::string& name, std::uint16_t value) { return writeNumber(name, value); }

bool CMemConfigAccessor::writeSetting(const std::string& name, std::uint32_t value) { return writeNumber(name, value); }

bool CMemConfigAccessor::writeSetting(const std::string& name, std::int32_t value) { return writeNumber(name, value); }

bool CMemConfigAccessor::writeSetting(const std::string& name, bool value) {
  return writeNumber(name, static_cast<std::uint32_t>(value ? 1 : 0));
}

bool CMemConfigAccessor::writeSetting(const std::string& name, const std::string& value) {
  Locker held(*memory);
  refresh();
  const bool stored = storeText(name, value);
  writeBack();
  return stored;
}

bool CMemConfigAccessor::writeSettings(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  Locker held(*memory);
  refresh();
  bool all = true;
  // storeText stands before `&& all` so that one failure does not keep the later pairs from being
  // stored. Names or values without a partner are ignored.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) all = storeText(names[i], values[i]) && all;
  // One write-back for the whole batch: other processes see all of its values together, and the
  // change count rises once.
  writeBack();
  return all;
}
