#pragma once
// SafesetObject: one safeset of a task as replication compares it between
// vaults: the task's GUID text (without regard to case), the safeset and
// serial numbers of its synchronisation entry and the block-based transfer
// mode. A plain value; not a row of the vault database.

#include <cstdint>
#include <string>
#include <vector>

#include "formats/synch_entry.h"

namespace DataObjects {

class SafesetObject {
 public:
  enum HashMethod : std::uint32_t {
    HASH_NONE = 0,
    HASH_METADATA_ONLY = 1,
    HASH_CRC_ONLY = 2,
    HASH_COMPLETE_DATA = 3,
    HASH_SYNCH_DATA_ONLY = 4,
  };
  // Given by the creator through setBlockBasedTransferMode and carried.
  enum BlockBasedTransferMode : std::int32_t {};

  static const std::int32_t FORCE_INCREMENTAL_BLOCK_DATA_SAFESET_PARENT;  // 2147483647

  SafesetObject() = default;
  SafesetObject(const std::string& taskId, const VSynchEntry& entry);
  SafesetObject(const SafesetObject&) = default;
  // Takes the task id, entry, transfer mode and hash method; the target
  // keeps its own hash and flag, which its user fills.
  SafesetObject& operator=(const SafesetObject& other);
  virtual ~SafesetObject() = default;

  VSynchEntry& getSynchEntry() { return synchEntry; }
  const VSynchEntry& getSynchEntry() const { return synchEntry; }
  std::vector<unsigned char>& getHash() { return hash; }
  const std::vector<unsigned char>& getHash() const { return hash; }
  std::string getTaskID() const { return taskId; }
  void setBlockBasedTransferMode(BlockBasedTransferMode mode) { transferMode = mode; }
  // "None" for a method without a text.
  static std::string getHashDescription(HashMethod method);

  bool operator==(const SafesetObject& other) const;
  bool operator!=(const SafesetObject& other) const { return !(*this == other); }
  // With equal task ids by safeset number, then transfer mode; the serial
  // number plays no part here although == compares it.
  bool operator<(const SafesetObject& other) const;

  HashMethod hashMethod = HASH_NONE;
  std::vector<unsigned char> hash;
  std::string taskId;
  VSynchEntry synchEntry;
  bool flag = false;
  BlockBasedTransferMode transferMode = BlockBasedTransferMode(0);
};

}  // namespace DataObjects
