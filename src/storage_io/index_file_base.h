#pragma once
// IndexFileBase: a headered file with commit, verification, recognition and
// the renames that keep the name stored in the header in step with the
// file's own name. Writing goes: open (mode 2) -> data in order -> commit ->
// close; a file closed without commit keeps a zero first block and is no
// index file. Verification failures raise FileCorruptionError whose error
// value names the check (the four codes below, 4099 otherwise).
//
// The static renaming functions change files in place; callers hold the
// locks that keep other users away (synchronisation-set and pool locks).

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/file_name.h"
#include "storage_io/headered_file_base.h"

namespace DataObjects {
class TaskDataObject;
}

class IndexFileBase : public HeaderedFileBase<IndexFileHeader> {
 public:
  static constexpr unsigned INVALID_SIGNATURE_ERROR = 1;
  static constexpr unsigned INVALID_VERSION_ERROR = 2;
  static constexpr unsigned MISMATCHING_FILE_NAME_ERROR = 3;
  static constexpr unsigned INVALID_CRC_ERROR = 4;

  IndexFileBase();
  ~IndexFileBase() override;

  // Stores flag, name (the new name's, when given; the file is not moved),
  // signature, version and data CRC, and writes the block. The last write
  // of a file.
  void commit(bool flag, const char* newName);
  // Signature, version, stored name against the file's name and, when
  // asked, the data CRC.
  void verify(bool checkCrc);
  void verifyWithoutFileName(bool checkCrc);
  // verify, then whether the stored version is at least `minimumVersion`.
  bool verify(int minimumVersion, bool checkCrc);
  // verify, then (unless the task is standalone) the stored task id.
  void verify(const DataObjects::TaskDataObject* task, bool checkCrc);
  // Commits under `newName`, closes and moves the file there.
  void rename(const VFileName& newName);

  // Whether the file exists and starts with the signature; never raises.
  static bool isIndexFile(const char* path);
  static bool isIndexFile(const std::string& path);
  static bool isIndexFile(const VFileName& path);
  // Rewrites the stored name of an existing committed file in place; the
  // stored data CRC, widened.
  static std::uint64_t changeFileNameInHeader(const VFileName& file, const VFileName& newName, unsigned logFlag);
  // Rewrites the stored task id of an existing committed file in place; an
  // id over 44 characters raises FileError.
  static void changeCommitedFileTaskGuid(const VFileName& file, const std::string& taskId);
  // Moves a committed file, its stored name first.
  static void renameCommitedFile(const VFileName& from, const VFileName& to);
  // Moves each committed source onto its target: all or none.
  static void renameCommitedFiles(std::vector<VFileName>& sources, std::vector<VFileName>& targets);

 private:
  void verifyHeader(bool checkName, bool checkCrc);
  // verify(task) on the task's two fields; verify(task) itself is defined
  // beside the task record (database/index_file_task_check.cpp).
  void verifyTask(bool standalone, const std::string& guid, bool checkCrc);
};
