#pragma once
// VActivityEntry: the usage (accounting) record of a task: one resource
// quantity with its kind, time, task and safeset. Vaults receive it as its
// fixed 56-byte form (serialize); logs and older files hold a one-line text
// form (ConvertToAscii / MakeEntryFromAscii).

#include <cstdint>

#include "foundation/big_int.h"
#include "foundation/iso_time.h"

class VActivityEntry {
 public:
  // The codes of the vault database's activity tables.
  enum ResourceType : std::int32_t {
    RT_UNKNOWN = 0,
    RT_CONNECT_TIME = 1,     // seconds
    RT_STORAGE = 2,          // bytes
    RT_NET_TRANSFER = 3,     // bytes
    RT_PROCESSOR = 4,        // tenths of a second
    RT_MEDIA_PURCHASE = 5,   // units
    RT_DEVICE_USAGE = 6,     // seconds
    RT_EVENT = 7,            // job completion or failure
    RT_ARCHIVE_COUNT = 8,    // media created or expired
    RT_ARCHIVE_TRANSFER = 9, // media shipped or received
    RT_STORAGE_VERSIONS = 10,
  };
  enum EntryType : std::int32_t {
    ET_UNKNOWN = 0,
    ET_ADD = 1,
    ET_REMOVE = 2,
    ET_SPARE = 3,
    ET_POOL_SIZE = 4,  // or the compressed size outside a pool
    ET_ORIGINAL_SIZE = 5,
    ET_COMPRESSED_SIZE = 6,
    ET_ACTUAL = 7,
  };
  enum LocationType : std::int32_t {
    LT_UNKNOWN = 0,
    LT_ONLINE = 1,
    LT_SECONDARY = 2,
    LT_SPARE = 3,
    LT_OFFLINE = 4,
  };
  enum TaskType : std::int32_t {
    TT_UNKNOWN = 0,
    TT_BACKUP = 1,
    TT_RESTORE = 2,
    TT_VERIFY = 3,
    TT_LOOKUP = 4,
    TT_POOL = 5,
    TT_UPDATE = 11,
    TT_MIGRATE = 12,
    TT_IMPORT = 13,
    TT_EXPORT = 14,
    TT_RECALL = 15,
    TT_FAILED = 100,  // added to the task type of a failed job
    TT_FAILED_BACKUP = 101,
    TT_FAILED_RESTORE = 102,
    TT_FAILED_UPDATE = 111,
    TT_FAILED_MIGRATE = 112,
    TT_FAILED_IMPORT = 113,
    TT_FAILED_EXPORT = 114,
    TT_FAILED_POOL_OPERATION = 115,
    TT_MOUNT = 201,
    TT_DISMOUNT = 202,
  };

  static constexpr unsigned kSerializedSize = 56;

  VActivityEntry();

  // Clears everything but the database id.
  void Init();

  void MakeConnectTimeEntry(TaskType taskType, std::uint32_t seconds);
  void MakeStorageEntry(EntryType entryType, LocationType location, const VBigInt& bytes, const char* media);
  void MakeNetTransferEntry(TaskType taskType, const VBigInt& bytes);
  void MakeProcessorEntry(TaskType taskType, std::uint32_t tenths);
  void MakeMediaPurchEntry(const char* media);
  void MakeDevUsageEntry(const char* media, std::uint32_t seconds);
  void MakeEventEntry(TaskType taskType, int success);
  void MakeArchiveCountEntry(const char* media, int created, std::uint32_t count);
  void MakeArchiveXferEntry(const char* media, int shipped, std::uint32_t count);
  void MakeStorageVersionsEntry(EntryType entryType, LocationType location, const VBigInt& versions,
                                const char* media);

  void SetTimeInfo(const isotime& time) { entryTime_ = time; }
  void SetSynchInfo(std::uint32_t taskId, std::uint32_t synchNum) {
    taskId_ = taskId;
    synchNum_ = synchNum;
  }
  void changeTaskId(std::uint32_t taskId) { taskId_ = taskId; }
  // Takes what `other` records (not its database id); an invalid entry
  // leaves this one cleared.
  void SetFromEntry(const VActivityEntry& other);

  ResourceType GetResourceType() const { return resourceType_; }
  EntryType GetEntryType() const { return entryType_; }
  LocationType GetLocation() const { return locationType_; }
  TaskType GetTaskType() const { return taskType_; }
  // The media code; "ON" in any case reads "O?".
  const char* GetMediaCode() const;
  VBigInt GetQuantity() const { return quantity_; }
  const isotime& GetEntryTime() const { return entryTime_; }
  std::uint32_t GetTaskId() const { return taskId_; }
  std::uint32_t GetSynchNum() const { return synchNum_; }
  std::uint32_t GetDbId() const { return dbId_; }
  void SetDbId(std::uint32_t dbId) { dbId_ = dbId; }
  bool IsValid() const { return resourceType_ != RT_UNKNOWN; }

  // "*R%d*E%d*L%d*T%d*M%s*Q%d*Q%d*T%s*T%u*S%u*" (quantity high word first),
  // at most size - 1 characters and a zero. Returns 1.
  int ConvertToAscii(char* out, unsigned size, int toLocal) const;
  // Reads either text form; with `report` set, a damaged "*" line is
  // reported through three messages of module 38. Returns 1 when the line
  // read whole, else 0 (what was read stays).
  int MakeEntryFromAscii(const char* text, int report);

  // The 56-byte form, little-endian, field by field; 56, or 0 when the
  // buffer is smaller.
  unsigned serialize(unsigned char* buffer, unsigned size) const;
  unsigned deserialize(const unsigned char* buffer, unsigned size);

 private:
  void make(ResourceType resource, EntryType entry, LocationType location, TaskType task, const char* media,
            const VBigInt& quantity);
  void setMediaCode(const char* media);
  void readStarForm(const char* text, int report, bool* whole);
  void readColumnForm(const char* text);

  ResourceType resourceType_ = RT_UNKNOWN;
  EntryType entryType_ = ET_UNKNOWN;
  LocationType locationType_ = LT_UNKNOWN;
  TaskType taskType_ = TT_UNKNOWN;
  char mediaCode_[3] = {0, 0, 0};
  VBigInt quantity_;
  isotime entryTime_;
  std::uint32_t taskId_ = 0;
  std::uint32_t synchNum_ = 0;
  std::uint32_t dbId_ = 0;
};
