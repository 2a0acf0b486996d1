#pragma once
// Pool::SecondaryOffsetPolicy: the paths of pools on secondary storage. A
// secondary location holds "vault<id>\", under it the task's own path, and
// under that one in-place directory per placement, named after the UTC time
// it was made ("YYYY-MM-DD-hh-mm-ss", 19 characters). A safeset kept there
// is named in the task's "synch.dat" by its pool GUID or by a secondary
// entry path: the location, a backslash and "%08d.SECONDARY".
//
// Stateless; directories come back with a trailing backslash.

#include <cstdint>
#include <string>
#include <vector>

#include "database/computer_data_object.h"
#include "database/secondary_storage_data_object.h"
#include "database/task_data_object.h"
#include "foundation/iso_time.h"

class VSynchSet;

namespace Pool {

class SecondaryOffsetPolicy {
 public:
  // The vault id that means "the only vault of the database".
  static constexpr std::uint32_t kDatabaseVault = 0xFFFFFFFFu;

  static std::string formatSynchEntryPath(const char* location, unsigned number);
  // Whether `name` reads as an in-place directory name of a valid date.
  static bool IsValidTaskInPlacePool(const std::string& name);
  // Appends a new in-place directory for now (after a 1 ms pause, so that
  // two calls differ) and a backslash; with `create` makes the path.
  static void appendNewTaskInPlacePool(std::string& path, bool create);
  // The date of the path's last directory; VaultUtilities::Error (module 1,
  // message 4100) "Unexpected secondary location in-place sub-directory
  // format." (path shorter than 19 characters), "... format (2)." (last
  // component not 19 long), "... format (3)." (no valid date).
  static isotime ExtractTaskInPlacePool(const std::string& path);
  // Appends "vault<id>\"; kDatabaseVault asks the database for its only
  // vault (none, or two or more, raise module 1 message 4100 errors).
  static void prependVaultTag(std::string& path, std::uint32_t vaultId);

  // Adds a trailing backslash, the task's vault tag and the task's path
  // (path formatting policy 4); with `create` makes the directories.
  void formatTaskLocation(const DataObjects::TaskDataObject& task, std::string& path, bool create) const;
  // Appends the vault tag of the database's only vault and the computer's path.
  void formatComputerLocation(const DataObjects::ComputerDataObject& computer, std::string& path, bool create) const;

  // The directory holding a safeset named in "synch.dat" by a pool GUID (the
  // pool's secondary directory) or by a secondary entry path (its location,
  // upper-cased, with a trailing backslash).
  static std::string getSafesetStorageLocation(const std::string& poolGuidOrEntryPath,
                                               const DataObjects::TaskDataObject& task);
  // The secondary-entry form alone: VaultUtilities::Error (module 1, message
  // 4099) "unexpected secondary logical path format found in the SYNCH.DAT
  // file" for a text without ".SECONDARY" or with fewer than 8 characters
  // before it.
  static std::string getSecondaryEntryLocation(const std::string& entryPath);

  // The sorted distinct directories of the task's safesets in use on
  // secondary storage: class 0x10000 takes entries of storage class code 2,
  // 0x40000 those of code 6, any other class none.
  static std::vector<std::string> GetTaskSecondaryLocations(const VSynchSet& set, std::uint32_t storageClass);
  // The same from the task's synchronisation files, opened read-only;
  // VaultUtilities::Error (module 5, message 4099) "Failed to open input
  // SYNCH.DAT file." when they cannot be.
  static std::vector<std::string> GetTaskSecondaryLocations(const DataObjects::TaskDataObject& task,
                                                            std::uint32_t storageClass);
  // The task's current secondary storage record with the latest in-place
  // date (the first of equal dates); an empty record when there is none.
  static DataObjects::SecondaryStorageDataObject GetTaskLastKnownMigrateSecondaryLocation(std::uint32_t taskId);
};

}  // namespace Pool
