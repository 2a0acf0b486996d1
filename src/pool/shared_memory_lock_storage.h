#pragma once
// The lock table in a named mapping ("Global\SharedMem:" + task GUID +
// location), guarded by the storage mutex, with the auto-reset change event
// that an update signals. The view, little-endian:
//   u32 view size (the bytes a reader maps: the larger of 8 + the records'
//       size and 65536), u32 number of records, the records back to back,
//   zeros after the last record.
// The table exists while some table object holds its mapping; after the
// last one closes it the next user starts from an empty table.
//
// A writer killed while it rewrites the view would leave it torn, so each
// update is first written whole into a companion mapping (the table's name
// with '+' for its colon) and marked pending, then copied into the view;
// whoever next takes the storage access and finds the mark copies again.
// Companion, little-endian: u32 pending mark (1), u32 image length, the image;
// its last 16 bytes the view's used length (u32, set when a write is done;
// the view holds zeros past it), u32 0, and a u64 change count, raised
// before every write of either mapping. After each finished write the
// companion's image is the view's, so a table object whose records are the
// table as of a count it saw reads nothing while the count stands, and
// writes only the records after the first one changed.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "pool/lock_storage.h"

namespace Pool {
namespace Locking {

class SharedMemoryLockStorage : public LockStorage {
 public:
  static constexpr std::uint32_t kMinimumViewSize = 65536;
  static constexpr std::uint32_t kMaximumMappingSize = 0x40000000;

  // Names the objects and reads "LockStorageSharedMemoryFileSize" (default
  // 0x20000, kept within 65536 and 0x40000000); opens nothing yet.
  SharedMemoryLockStorage(const DataObjects::TaskDataObject& task, const std::string& secondaryLocation);
  ~SharedMemoryLockStorage() override;

  // Empties the records, takes the access without time-out (kept held
  // afterwards) and reads the table. Update steps for the test seam:
  // "removed", "pending-half", "pending", "marked", "zeroed", "copy-half",
  // "copied", "unmarked", "signalled".
  void open() override;
  // Drops ended threads' records, writes the table, signals the change
  // event and releases the access.
  void update() override;
  // Gives up this object's hold on the table.
  void clearAllLocks() override;
  // Records left as read may have been changed without an update: the next
  // open reads the table again.
  void unlockStorageAccess() override;

  const std::string& getMappingName() const { return mappingName; }
  std::uint32_t getMappingSize() const { return mappingSize; }

  // Decodes a view of `length` bytes into `out`; std::runtime_error "Lock
  // storage read: Not enough memory." when a record does not fit.
  static void decodeView(const void* view, std::size_t length, std::list<std::unique_ptr<LockRecord>>& out);

 protected:
  void createStorage();
  void destroyStorage();
  void readRecords();
  void writeRecords();

 private:
  // Copies a pending image into the view. Under the storage access.
  void finishPendingCopy();
  // The change count; raising it makes every other table object read again.
  std::uint64_t changeCount() const;
  void raiseChangeCount();
  // The records are the table's, and were when the count was `knownCount`.
  bool cacheCurrent() const;
  // Writes the records from `start` on (those before stand in both
  // mappings) and copies them into the view; `start` 0 writes all.
  void writeImage(std::size_t start);
  // Copies the companion's image from `from` on (and the header) into the
  // view, zeroing what lies past its end; then the write is done.
  void copyIntoView(std::size_t from, std::size_t needed);
  // The view's used length as the last finished write left it.
  std::uint32_t usedLength() const;

  // The records as of `knownCount`: `offsets` holds where each begins in
  // the view, then where the last ends.
  bool cached = false;
  bool written = false;  // this access ended with a write of the records
  std::uint64_t knownCount = 0;
  std::vector<std::uint32_t> offsets;
  // Every record before the changes was found alive while the holders'
  // watch stood at `livenessSeen`.
  bool checked = false;
  std::uint64_t livenessSeen = 0;

  HANDLE mapping = nullptr;  // from the first read or write until clearAllLocks
  std::string mappingName;
  std::uint32_t mappingSize = 0;
  std::uint32_t minimumViewSize = kMinimumViewSize;
  HANDLE pendingMapping = nullptr;  // held with `mapping`
  std::string pendingName;
  // Views of both, mapped whole with the handles.
  unsigned char* tableView = nullptr;
  std::uint64_t tableViewBytes = 0;
  unsigned char* pendingView = nullptr;
  std::uint64_t pendingViewBytes = 0;
};

}  // namespace Locking
}  // namespace Pool
