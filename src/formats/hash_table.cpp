/*
 * Maps text keys to 32-bit offsets by linear probing, in one of two forms: an array of packed
 * 64-bit slots in memory, or the file's slots behind a page cache. Create picks the form and has
 * to run before keys are looked up. Hash and Update get a position from Find and may pass it to
 * Store, which can then enlarge the array or move the table into its file, so a position is good
 * for one Store at most. Close either writes the table out or discards it.
 */
#include "formats/hash_table.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "logging/log_show.h"
#include "platform/coding.h"
#include "storage_io/path_helpers.h"

namespace {

constexpr int kModule = 30;
constexpr unsigned kPlainError = 4099;

// 256 fixed pseudo-random words (splitmix64 from a fixed seed).
constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> table{};
  std::uint64_t state = 0x5EED5EED12345678ull;
  for (auto& word : table) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    word = static_cast<std::uint32_t>((z ^ (z >> 31)) >> 16);
  }
  return table;
}
// Built at compile time. These words decide each key's hash and so its slot, so a change to the
// seed or the mixing would make a file kept by Close(0) unreadable to a probe.
constexpr std::array<std::uint32_t, 256> kTable = makeTable();

[[noreturn]] void tooSmall() {
  throw VaultUtilities::Error(kModule, kPlainError, std::string("hash file is too small"));
}


}  // namespace

// An exception leaving a destructor would end the program, so a failure to close or delete is
// logged instead.
VHashTable::~VHashTable() {
  try {
    Close(1);
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in VHashTable::~VHashTable: %s", error.what());
  } catch (...) {
    log_show(nullptr, 1, 4099, std::string("Unknown error in VHashTable::~VHashTable"));
  }
}

void VHashTable::Create(const char* path, unsigned size, int count, float loadFactor) {
  sys_delete(path);
  path_ = path;
  slotSize = size;
  Open(path, UPDATE);
  const std::uint32_t product = slotSize * static_cast<std::uint32_t>(count);
  // The quotient is cut to whole bytes and need not be a multiple of the slot size. With 8-byte
  // slots, one key and 0.1f, 8 / 0.1f gives 79; the byte written at 79 + 8 = 87 makes the file 88
  // bytes, and SlotCount() is 11.
  slotArea = static_cast<std::uint32_t>(static_cast<double>(product) / static_cast<double>(loadFactor));
  // The zero slots are a hole: only the last byte is written (by the
  // cache, which asks the file's size). A table for one pass is not synced.
  SetCurFilePos(static_cast<std::int64_t>(slotArea) + slotSize);
  WriteByte(0);
  keyCount = count;
  // Spreads the 32-bit hash range over the slot area. For an area of 79 bytes the highest hash
  // maps to 9.875, so probes start at slots 0 to 9 and slot 10 is reached only by probing on.
  scale = static_cast<double>(slotArea) / 4294967295.0 / slotSize;
  DropDense();
  slots_.reset();
  // Twice the slots of the keys expected, so that probes stay short.
  std::size_t slots = kDenseLeast;
  while (slots <= denseMost_ && slots / 2 < static_cast<std::size_t>(count > 0 ? count : 0)) slots *= 2;
  // A packed slot has room for a 32-bit hash and a 32-bit value and no more, so other slot sizes
  // use the file. For 10 keys the loop above stops at 32 slots, as half of 16 is too few.
  if (slotSize == 8 && slots <= denseMost_) {
    AllocateDense(slots);
    GetStreamSize();  // writes the last byte: the file has its size from now on
    return;
  }
  CacheFile();
}

void VHashTable::CacheFile() {
  // A small table takes no more memory than its size.
  slots_.reset(new VPagedFile(*this, VPagedFile::CacheFor(FileBytes(), kCacheBytes, kPageSize), kPageSize, true));
}

void VHashTable::FreeSlots::operator()(std::uint64_t* slots) const { std::free(slots); }

void VHashTable::AllocateDense(std::size_t slots) {
  // Zeroed by the system, as a fresh file's hole is: no pass to clear it.
  auto* fresh = static_cast<std::uint64_t*>(std::calloc(slots, sizeof(std::uint64_t)));
  if (!fresh) throw std::bad_alloc();
  dense_.reset(fresh);
  denseSlots_ = slots;
  // Leaves DenseIndex the top log2(slots) bits of its product: 16 slots give a shift of 28 and
  // indexes 0 to 15. This and the masks that wrap a probe need a power of two.
  denseShift_ = 32u - static_cast<unsigned>(__builtin_ctzll(slots));
  // Room for the order of as many keys as the table holds before it grows.
  order_.reserve(slots / 2 + 1);
}

void VHashTable::GrowDense() {
  std::unique_ptr<std::uint64_t[], FreeSlots> old(std::move(dense_));
  const std::size_t oldSlots = denseSlots_;
  AllocateDense(oldSlots * 2);
  // Walks the keys in arrival order and points each entry at its new slot, so the order survives
  // the move. The keys are known to differ, so finding an empty slot is enough and no key text is
  // read.
  for (std::uint32_t& index : order_) {
    const std::uint64_t slot = old[index];
    std::size_t at = DenseIndex(static_cast<std::uint32_t>(slot));
    while (dense_[at] != 0) at = (at + 1) & (denseSlots_ - 1);
    dense_[at] = slot;
    index = static_cast<std::uint32_t>(at);
  }
}

void VHashTable::WriteDense() {
  CacheFile();
  // Arrival order matters because keys whose probes meet take slots first come, first served. The
  // search for an empty slot ends because ProbeDense refuses a new key once SlotCount() keys are
  // held.
  for (const std::uint32_t index : order_) {
    const std::uint64_t slot = dense_[index];
    const auto h = static_cast<std::uint32_t>(slot);
    std::uint32_t address = MapHashKeyToAddress(h);
    while (slots_->ReadWord(address) != 0) address = NextSlot(address);
    WriteSlot(address, h, static_cast<std::uint32_t>(slot >> 32));
  }
}

void VHashTable::DropDense() {
  dense_.reset();
  denseSlots_ = 0;
  denseKeys_ = 0;
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<std::uint32_t>().swap(order_);
}

void VHashTable::Close(int deleteFile) {
  if (dense_) {
    // Has to come before the flush below, since it fills the page cache that the flush writes
    // back.
    if (!deleteFile) WriteDense();
    DropDense();
  }
  if (slots_) {
    // Dropped first, so that a failed write-back leaves nothing to retry.
    std::unique_ptr<VPagedFile> slots(std::move(slots_));
    if (!deleteFile) slots->Flush();
  }
  if (deleteFile) {
    Discard();  // deleted next: nothing to sync
  } else if (IsOpened()) {
    VBinaryStream::Close();
  }
  // Close(0) leaves path_ set, so a later Close(1), the destructor's included, still deletes the
  // file. A kept file must be used or moved while the object lives.
  if (deleteFile && !path_.empty()) {
    sys_delete(path_.c_str());
    path_.clear();
  }
}

bool VHashTable::Clear() {
  if (dense_) {
    // The array keeps its present size, even if it has grown since Create.
    std::memset(dense_.get(), 0, denseSlots_ * sizeof(std::uint64_t));
    denseKeys_ = 0;
    order_.clear();
    return true;
  }
  // False before Create as well, when there is no page cache to ask.
  return slots_ && slots_->ZeroAgain();
}

std::uint32_t VHashTable::HashString(const char* key) const {
  std::uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
    h ^= kTable[*p];
    h = (h << 1) | (h >> 31);
  }
  return h;
}

std::uint32_t VHashTable::HashString(const char* key, std::size_t length) const {
  // Each byte's word is turned left once for itself and once for each byte
  // after it, so the words can be turned and combined side by side.
  const auto* p = reinterpret_cast<const unsigned char*>(key);
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // For three bytes the turns are 3, 2 and 1, matching the loop above. A turn of 0, as for the
    // first of 32 bytes, would make the right shift 32, which is undefined; the second mask turns
    // it into 0 and the word stays as it is. Both forms agree only for keys without a NUL inside
    // the length.
    const unsigned turn = static_cast<unsigned>(length - i) & 31u;
    const std::uint32_t word = kTable[p[i]];
    h ^= (word << turn) | (word >> ((32u - turn) & 31u));
  }
  return h;
}

std::uint32_t VHashTable::StoredHash(const char* key, std::size_t length) const {
  return Stored(HashString(key, length));
}

std::uint32_t VHashTable::StoredHash(const char* key) const { return Stored(HashString(key)); }

// A moved hash may coincide with another key's real hash of 1 or 0xFFFFFFFE. That costs one more
// text comparison, since a probe accepts a slot only when the key text matches too.
std::uint32_t VHashTable::Stored(std::uint32_t h) {
  if (h == 0) return 1;
  if (h == 0xFFFFFFFFu) return 0xFFFFFFFEu;
  return h;
}

std::uint32_t VHashTable::MapHashKeyToAddress(std::uint32_t hash) const {
  // The fraction is dropped before multiplying, so that the address falls on a slot boundary: with
  // an area of 79 bytes, hash 0x80000000 gives 4.94, slot 4, address 32.
  const auto slot = static_cast<std::uint64_t>(static_cast<double>(hash) * scale);
  return static_cast<std::uint32_t>(slot) * slotSize;
}

std::uint32_t VHashTable::NextSlot(std::uint32_t address) const {
  const std::uint32_t next = address + slotSize;
  // With 11 slots of 8 bytes, address 72 leads to 80, and 80 leads back to 0.
  return next / slotSize < SlotCount() ? next : 0;
}

void VHashTable::NotOpen() { throw VaultUtilities::Error(kModule, kPlainError, std::string("hash file is not open")); }

void VHashTable::WriteSlot(std::uint32_t address, std::uint32_t hash, std::uint32_t value) {
  if (!slots_) NotOpen();
  slots_->WriteWord(address, hash);
  // The 64-bit constant keeps the sum from wrapping at the top of the 32-bit range.
  slots_->WriteWord(address + 4ull, value);
}

namespace {

// Keys in a data stream, whose position is kept across a probe.
class StreamKeys : public VHashTable::Keys {
 public:
  explicit StreamKeys(VBinaryStream& data) : data_(data) {}
  // Covers a probe that throws, when the explicit restore() is skipped. Another exception during
  // unwinding would end the program, so this one is swallowed.
  ~StreamKeys() override {
    try {
      restore();
    } catch (...) {
    }
  }
  bool At(std::uint32_t offset, const char* key) override {
    // Only the first comparison saves the position; a later one would save where the previous
    // key's read ended.
    if (!moved_) data_.GetCurFilePos(saved_);
    moved_ = true;
    data_.SetCurFilePos(offset);
    return data_.ReadString() == key;
  }
  void restore() {
    if (moved_) data_.SetCurFilePos(saved_);
    moved_ = false;
  }

 private:
  VBinaryStream& data_;
  std::int64_t saved_ = 0;
  bool moved_ = false;
};

class PagedKeys : public VHashTable::Keys {
 public:
  explicit PagedKeys(VPagedFile& data) : data_(data) {}
  bool At(std::uint32_t offset, const char* key) override { return data_.StringEquals(offset, key); }

 private:
  VPagedFile& data_;
};

}  // namespace

std::uint32_t VHashTable::Probe(const char* key, std::uint32_t h, Keys& data, std::uint32_t keyShift, bool& found,
                                std::uint32_t& slotValue) {
  std::uint32_t address = MapHashKeyToAddress(h);
  found = false;
  for (std::uint32_t probes = 0;; ++probes) {
    // Bounds the walk when no slot is empty. A lookup of an absent key in a full table therefore
    // throws just as an insertion does.
    if (probes >= SlotCount()) tooSmall();
    const std::uint32_t k = ReadWord(address);
    if (k == 0) break;
    if (k == h) {
      // Set before the text is compared, so after a miss it may hold the value of a different key
      // with the same hash; it means something only when `found` is true.
      slotValue = ReadWord(address + 4);
      if (data.At(slotValue + keyShift, key)) {
        found = true;
        break;
      }
    }
    address = NextSlot(address);
    ExpandCheck();
  }
  return address;
}

std::size_t VHashTable::ProbeDense(const char* key, std::uint32_t h, Keys& data, std::uint32_t keyShift, bool& found,
                                   std::uint32_t& slotValue) {
  std::size_t at = DenseIndex(h);
  found = false;
  // Store keeps the array at most half full, so a probe meets an empty slot before the loop runs
  // out.
  for (std::size_t probes = 0; probes < denseSlots_; ++probes) {
    const std::uint64_t slot = dense_[at];
    const auto k = static_cast<std::uint32_t>(slot);
    if (k == 0) {
      // The file's layout holds SlotCount() keys: a probe for another key
      // in a table that full finds no empty slot there.
      if (denseKeys_ >= SlotCount()) tooSmall();
      return at;
    }
    if (k == h) {
      slotValue = static_cast<std::uint32_t>(slot >> 32);
      if (data.At(slotValue + keyShift, key)) {
        found = true;
        return at;
      }
    }
    at = (at + 1) & (denseSlots_ - 1);
  }
  tooSmall();
}

std::size_t VHashTable::Find(const char* key, std::uint32_t h, Keys& data, std::uint32_t keyShift, bool& found,
                             std::uint32_t& slotValue) {
  // The result is an array index in one form and a byte address in the other, so it must go to
  // Store while the table is still in the same form.
  return dense_ ? ProbeDense(key, h, data, keyShift, found, slotValue) : Probe(key, h, data, keyShift, found, slotValue);
}

void VHashTable::Store(std::size_t at, std::uint32_t h, std::uint32_t value, bool added) {
  if (!dense_) {
    WriteSlot(static_cast<std::uint32_t>(at), h, value);
    return;
  }
  if (added) order_.push_back(static_cast<std::uint32_t>(at));  // first: it may raise
  // Value 0x12 with hash 0x34 becomes 0x0000001200000034. Replacing a value leaves order_ alone,
  // so the key keeps its place in the file's layout.
  dense_[at] = static_cast<std::uint64_t>(value) << 32 | h;
  if (!added) return;
  ++denseKeys_;
  // With 16 slots the eighth key still fits (16 <= 16); the ninth doubles the array, or sends the
  // table to its file if 32 slots pass the bound.
  if (denseKeys_ * 2 <= denseSlots_) return;
  if (denseSlots_ * 2 <= denseMost_) {
    GrowDense();
  } else {
    // Past the bound the table goes on in its file.
    WriteDense();
    DropDense();
  }
}

int VHashTable::Hash(const char* key, VBinaryStream& data, std::uint32_t& value, int insert) {
  StreamKeys keys(data);
  const int found = Hash(key, StoredHash(key), keys, value, insert);
  // Called here rather than left to the destructor, so that a failed seek reaches the caller.
  keys.restore();
  return found;
}

int VHashTable::Hash(const char* key, VPagedFile& data, std::uint32_t& value, int insert) {
  return Hash(key, StoredHash(key), data, value, insert);
}

int VHashTable::Hash(const char* key, std::uint32_t hash, VPagedFile& data, std::uint32_t& value, int insert) {
  PagedKeys keys(data);
  return Hash(key, hash, keys, value, insert);
}

int VHashTable::Hash(const char* key, std::uint32_t h, Keys& data, std::uint32_t& value, int insert) {
  bool found = false;
  std::uint32_t slotValue = 0;
  const std::size_t at = Find(key, h, data, 0, found, slotValue);
  // An insertion that finds the key changes neither the stored value nor the caller's `value`; the
  // result of 1 is the only sign.
  if (found && !insert) value = slotValue;
  if (insert && !found) Store(at, h, value, true);
  return found ? 1 : 0;
}

int VHashTableCAT::Update(const char* key, std::uint32_t value, std::uint32_t& previous, VBinaryStream& data) {
  StreamKeys keys(data);
  const int found = Update(key, StoredHash(key), value, previous, keys);
  keys.restore();
  return found;
}

int VHashTableCAT::Update(const char* key, std::uint32_t hash, std::uint32_t value, std::uint32_t& previous,
                          VPagedFile& data) {
  PagedKeys keys(data);
  return Update(key, hash, value, previous, keys);
}

int VHashTableCAT::Update(const char* key, std::uint32_t h, std::uint32_t value, std::uint32_t& previous,
                          Keys& data) {
  bool found = false;
  const std::size_t at = Find(key, h, data, 4, found, previous);
  // Writes in both cases: over the old value at the key's own slot, or into the empty slot that
  // ended the probe. When 0 is returned, `previous` is not meaningful, since Find may have put
  // another key's value there.
  Store(at, h, value, !found);
  return found ? 1 : 0;
}
