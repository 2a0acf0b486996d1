#pragma once
// VHashTable: a hash table kept in a file, mapping text keys to 32-bit
// values without holding the keys: a value is the offset of its key in a
// second file (the data stream). Linear probing over 8-byte slots {hash,
// value}, little-endian; a hash word of 0 marks an empty slot. The file is
// sized once for the expected number of keys and lives for one pass: the
// destructor deletes it.
//
// Hashes 0 and 0xFFFFFFFF are stored as 1 and 0xFFFFFFFE (0 would read as
// empty). A probe goes on to the last slot whose hash word lies in the
// file (the one after the slot area), so that the file is laid out as
// probing it slot by slot lays it out; a probe that would run past the end
// of the file wraps to the first slot, and a table with no empty slot left
// fails with "hash file is too small". The file is sparse: a page of slots
// is written only when it leaves the cache.
//
// Probes hop between random slots, so a table whose in-memory form fits
// the bound below is never read or written but in memory, where it is held
// denser than in its file: at most half full, in a power of two of slots,
// so that a million keys take 16 MiB of memory (and 4 MiB for the order
// they came in) and their probes stay near in the address translation
// caches, instead of the 80 MiB the file's layout spreads them over. That
// bound is kDenseMost slots, 8 bytes each, and 4 bytes for the order of
// each key they hold: 80 MiB for 4 194 304 keys, within kCacheBytes, which
// a page cache of a table's file may take. It is decided by the memory the
// table takes, not by its file's size: a file past kCacheBytes reached
// through its page cache costs a page transfer for nearly every probe.
// Close(0) writes such a table into its file key by key in the order the
// keys came, which places each where probing the file would have placed
// it; a table that outgrows the bound is written there the same way (both
// are held meanwhile) and goes on in its file. A table created past the
// bound is reached through a bounded page cache of its file, written back
// page by page as the cache evicts, and Close(0) writes the rest back.
// Close(1) and the destructor drop the pages with the file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage_io/binary_stream.h"
#include "storage_io/paged_file.h"

class VHashTable : public VBinaryStream {
 public:
  VHashTable() = default;
  // Closes and deletes the file; logs instead of raising.
  ~VHashTable() override;

  // A new table at `path` (any file there is deleted first) for `keyCount`
  // keys at `loadFactor` keys per slot.
  void Create(const char* path, unsigned slotSize, int keyCount, float loadFactor);
  // 1 when `key` is found at an offset the table holds (`value` gets it
  // unless `insert`), else 0; with `insert` an absent key is added with
  // `value`. The data stream's position is kept.
  int Hash(const char* key, VBinaryStream& data, std::uint32_t& value, int insert);
  // The same over data reached through a page cache.
  int Hash(const char* key, VPagedFile& data, std::uint32_t& value, int insert);
  void Close(int deleteFile);
  // Empties the table for as many keys as it was created for, in its own
  // file, when nothing of it was ever written to that file: the file is
  // then all zeros as a new one would be, and neither deleted nor made
  // again. False, with nothing done, when the table must be created anew.
  bool Clear();
  // The stored hash of a key (never 0, which marks an empty slot, and
  // never all ones), which the forms of Hash and Update below take so as
  // not to hash the key again.
  std::uint32_t StoredHash(const char* key) const;
  // The same of a key of `length` bytes.
  std::uint32_t StoredHash(const char* key, std::size_t length) const;
  // Starts loading the slot where a probe for a stored hash begins (see
  // VPagedFile::Prefetch). A caller that starts several at once lets their
  // address translations, which each wait for memory, overlap.
  void PrefetchSlot(std::uint32_t hash) const {
    if (dense_) {
      __builtin_prefetch(dense_.get() + DenseIndex(hash), 1);
    } else if (slots_) {
      slots_->Prefetch(MapHashKeyToAddress(hash));
    }
  }
  int Hash(const char* key, std::uint32_t hash, VPagedFile& data, std::uint32_t& value, int insert);

  // Where the keys are: whether the NUL-terminated text at an offset of
  // the data equals a key.
  class Keys {
   public:
    virtual ~Keys() = default;
    virtual bool At(std::uint32_t offset, const char* key) = 0;
  };

  // The most a table's file's page cache takes (the file of a table for
  // 1.6 million keys fits); only its pages take memory.
  static constexpr std::size_t kCacheBytes = 128u << 20;
  static constexpr std::uint32_t kPageSize = 4096;

 protected:
  std::uint32_t HashString(const char* key) const;
  std::uint32_t HashString(const char* key, std::size_t length) const;
  // A hash as stored: 0 and all ones are taken by 1 and all ones less one.
  static std::uint32_t Stored(std::uint32_t h);
  std::uint32_t MapHashKeyToAddress(std::uint32_t hash) const;
  // Kept for the layout's sake: the file is sized once at creation.
  void ExpandCheck() {}

  // The slot after the one at `address`, wrapping after the last one.
  std::uint32_t NextSlot(std::uint32_t address) const;
  // The slots a probe reaches: those whose hash word lies in the file.
  std::uint32_t SlotCount() const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(slotArea) + slotSize - 3) / slotSize + 1);
  }
  std::uint32_t ReadWord(std::uint32_t address) {
    if (!slots_) NotOpen();
    return slots_->ReadWord(address);
  }
  // Where a probe of the in-memory table for a stored hash begins.
  std::size_t DenseIndex(std::uint32_t hash) const {
    return static_cast<std::size_t>((hash * 0x9E3779B1u) >> denseShift_);
  }
  [[noreturn]] static void NotOpen();
  void WriteSlot(std::uint32_t address, std::uint32_t hash, std::uint32_t value);
  // Probes for `key` (hash `h`, read at value + `keyShift`): the address of
  // its slot (`found`) or of the empty slot that ends the probe.
  // `slotValue` gets the value of the last slot with hash `h`.
  std::uint32_t Probe(const char* key, std::uint32_t h, Keys& data, std::uint32_t keyShift, bool& found,
                      std::uint32_t& slotValue);
  // The probe of whichever table holds the slots: an address of the file
  // or an index of the in-memory table.
  std::size_t Find(const char* key, std::uint32_t h, Keys& data, std::uint32_t keyShift, bool& found,
                   std::uint32_t& slotValue);
  // Stores {h, value} at the slot `at` found by Find, `added` when it was
  // empty.
  void Store(std::size_t at, std::uint32_t h, std::uint32_t value, bool added);
  int Hash(const char* key, std::uint32_t hash, Keys& data, std::uint32_t& value, int insert);

  // Whether the table is held in memory (else in its file's layout
  // through the page cache).
  bool InMemory() const { return dense_ != nullptr; }

  // The most slots of the in-memory table: with the order of the keys it
  // holds, at most half of them, it stays within kCacheBytes; the next
  // power of two would not.
  static constexpr std::size_t kDenseMost = std::size_t{1} << 23;
  static_assert(kDenseMost * 8 + kDenseMost / 2 * 4 <= kCacheBytes, "the in-memory table passes its bound");
  static_assert(kDenseMost * 2 * 8 + kDenseMost * 4 > kCacheBytes, "the in-memory table's bound is too low");
  // The bound in force: 0 reaches every table in its file's layout.
  std::size_t denseMost_ = kDenseMost;

  std::int32_t keyCount = 0;
  std::uint32_t slotArea = 0;
  std::uint32_t slotSize = 0;
  double scale = 0;

 private:
  struct FreeSlots {
    void operator()(std::uint64_t* slots) const;
  };
  // The in-memory table's least size in slots.
  static constexpr std::size_t kDenseLeast = 16;
  // The size of the table's file: its slot area, one slot past it and the byte that ends it.
  std::uint64_t FileBytes() const { return static_cast<std::uint64_t>(slotArea) + slotSize + 1; }
  // Reaches the table's file through a page cache.
  void CacheFile();
  void AllocateDense(std::size_t slots);
  // Moves the in-memory table's slots into a table twice its size.
  void GrowDense();
  // Writes the in-memory table's keys into the file in its layout, in the
  // order they came.
  void WriteDense();
  // Frees the in-memory table.
  void DropDense();
  // Probe in the in-memory table: the index of the slot.
  std::size_t ProbeDense(const char* key, std::uint32_t h, Keys& data, std::uint32_t keyShift, bool& found,
                         std::uint32_t& slotValue);

  std::string path_;
  std::unique_ptr<VPagedFile> slots_;
  // The in-memory table: each slot the stored hash in its low word (0:
  // empty) and the value in its high word.
  std::unique_ptr<std::uint64_t[], FreeSlots> dense_;
  std::size_t denseSlots_ = 0;
  unsigned denseShift_ = 32;
  // Keys held: the file's layout has room for SlotCount() of them.
  std::size_t denseKeys_ = 0;
  // The in-memory table's slot of each key, in the order the keys came:
  // where a key lands in the file depends on the keys before it.
  std::vector<std::uint32_t> order_;
};

class VHashTableCAT : public VHashTable {
 public:
  // Keys are read at value + 4 (after the next word of an Index1 record).
  // 1 when the key was there: its value is replaced and `previous` gets the
  // old one; 0 when it was added.
  int Update(const char* key, std::uint32_t value, std::uint32_t& previous, VBinaryStream& data);
  // The same over data reached through a page cache, with the key's
  // stored hash (StoredHash).
  int Update(const char* key, std::uint32_t hash, std::uint32_t value, std::uint32_t& previous, VPagedFile& data);

 private:
  int Update(const char* key, std::uint32_t hash, std::uint32_t value, std::uint32_t& previous, Keys& data);
};
