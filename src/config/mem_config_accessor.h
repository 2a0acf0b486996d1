#pragma once
// The shared-memory settings store (accessor type 0), used by child
// processes started with "/regconfig:0": a table of at most 1000 settings in
// the block "Global\VaultSharedMemory" that every process of the machine
// shares. Names are kept only as their 32-bit hash, so two names with one
// hash share an entry, and names differ by case. A value slot holds a text
// (at most 254 characters and a NUL) or a 32-bit big-endian number; it is
// read in the type the caller asks for.
//
// Each process keeps a copy of the table and copies the block again only
// when another process stamped it since; a write copies the whole table
// back while holding the block's mutex from its refresh to its write back.
// Lock order: the block's mutex before the in-process lock. The stamp is
// the process id, so a process has one accessor (the factory's): a second
// one in the same process would not see the first one's writes.
//
// Block layout (little-endian words): stamp (pid of the last process that
// read or wrote it) at 0, a reserved word at 4, the count at 8, the 1000
// hashes at 12, the 1000 slots of 255 bytes at 4012, and in the block's
// spare room after the table the change count at 259072: raised by every
// write back, read without the mutex, so that a reader can keep what it
// read for as long as the count stays the same.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "config/config_accessor.h"
#include "config/shared_memory_util.h"

class CMemConfigAccessor : public CConfigAccessor {
 public:
  static const int kBlockSize = 2097152;
  static const int kTableOffset = 8;
  static const int kTableSize = 259004;
  static const std::uint32_t kMaxEntries = 1000;
  static const int kSlotSize = 255;
  static const int kChangeCountOffset = 259072;  // past the table's end at 259012

  // Raises "Failed to allocate shared memory resource for the configuration
  // data" when the block cannot be had.
  CMemConfigAccessor();
  ~CMemConfigAccessor() override;
  CMemConfigAccessor(const CMemConfigAccessor&) = delete;
  CMemConfigAccessor& operator=(const CMemConfigAccessor&) = delete;

  // The block's change count (any process's writes); no lock or system call.
  std::uint32_t changeCount() const;

  // The hash a name is kept as: h = h * 31 + c over its bytes taken as signed.
  static std::uint32_t getHashCode(const std::string& name);

  VAULT_CONFIG_ACCESSOR_PRIMITIVES

 private:
  void refresh();
  void writeBack();
  // The slot of `name` in `table`, null when none (or the table is damaged).
  const std::uint8_t* findSlot(const std::string& name, bool& damaged) const;
  template <class T>
  bool readNumber(const std::string& name, T& value, T defaultValue);
  bool storeNumber(const std::string& name, std::uint32_t number);
  bool storeText(const std::string& name, const std::string& text);
  // The slot `name` is written to (found or added); null when the table is
  // damaged or full. Caller holds `lock` as writer.
  std::uint8_t* slotForStore(const std::string& name);
  template <class T>
  bool writeNumber(const std::string& name, T value);

  std::uint32_t stamp = 0;
  std::uint32_t reservedWord = 0;
  std::vector<std::uint8_t> table;
  std::uint32_t processId = 0;
  std::unique_ptr<CSharedMemoryUtil> memory;
  mutable std::shared_mutex lock;
};
