#pragma once
// The lock table in the file "data.locks", in the folder "Locks" (and there
// in a folder named after the secondary location, if any) beside the task's
// synchronisation files. The file, little-endian:
//   u32 number of records, the records back to back;
// it is never shortened: bytes after the last record are left from longer
// tables and never read. An empty file is an empty table.
//
// The storage access is an exclusive byte-range lock of byte 0 of the file
// (per handle: two objects of one process exclude each other too), held
// from `open` to the end of `update`, so no two processes decide at once.
// A waiting lock manager watches the folder through a change notification,
// which the write of any other process signals.
//
// Each object holds a shared lock on a marker byte far beyond any table
// while it has the file open. `open` of an object that does not hold the
// file yet empties the file in place when no other object has it open (an
// exclusive try on the marker under the storage access succeeds), which
// discards a table left by ended processes; the file is never deleted, so
// all processes always work on one file.

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "pool/lock_storage.h"
#include "storage_io/file_services_handle.h"

namespace Pool {
namespace Locking {

class FileLockStorage : public LockStorage {
 public:
  static const std::string STORAGE_DIRECTORY_NAME;  // "Locks"
  static const std::string STORAGE_FILE_NAME;       // "data.locks"
  // Offset of the marker byte: far above any table, below the platform's
  // reserved lock range.
  static constexpr unsigned long long kMarkerOffset = 0x4000000000000000ULL;

  // Builds the path and creates the folders (an existing one is fine).
  FileLockStorage(const DataObjects::TaskDataObject& task, const std::string& secondaryLocation);
  ~FileLockStorage() override;

  // Opens the file (kept open until destruction), renews the change
  // notification, takes the storage access (kept held until `update` or
  // `unlockStorageAccess`) and reads the table. Update steps for the test
  // seam: "write", "flush", "written".
  void open() override;
  // Drops ended threads' records, writes the table with one positioned
  // write, flushes and releases the access.
  void update() override;
  // Releases the access.
  void clearAllLocks() override;
  bool lockStorageAccess(DWORD milliseconds) override;
  void unlockStorageAccess() override;
  // The folder's change notification; INVALID_HANDLE_VALUE before the
  // first `open`.
  HANDLE getChangedEvent() override;

  const std::string& getFilePath() const { return filePath; }
  const FileServicesHandle& getFileHandle() const { return file; }

  // Decodes a whole file's bytes into `out`, with the file form's texts
  // (`path` names the file in them); no bytes are an empty table.
  static void decodeFile(const void* bytes, std::size_t length, const std::string& path,
                         std::list<std::unique_ptr<LockRecord>>& out);

 protected:
  void readRecords();
  void writeRecords();
  void doUnlockStorageAccess() override;

 private:
  // Takes the shared marker lock, emptying the file first when alone.
  // Under the storage access.
  void holdMarker();
  [[noreturn]] void raise(const char* format, DWORD error) const;

  bool accessHeld = false;
  HANDLE changeNotification = INVALID_HANDLE_VALUE;
  FileServicesHandle file;
  std::string filePath;
  std::string folderPath;
  bool markerHeld = false;
};

}  // namespace Locking
}  // namespace Pool
