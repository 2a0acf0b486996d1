/*
 * Builds and reads the paths under which secondary copies of safesets are kept. Going out, a base
 * path gains a vault tag, a task or computer part, or a directory named after the current time.
 * Coming back, such a name is parsed into a date, and the location stored in a synchronisation
 * entry is resolved to its pool index, either through a pool known to the database or by cutting
 * the entry's file name off. The task-wide queries build on these: one collects the distinct
 * locations of a storage class, the other picks the newest recorded one.
 */
#include "pool/secondary_offset_policy.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "database/db_interface_manager.h"
#include "database/pool_data_object.h"
#include "database/vault_data_object.h"
#include "formats/synch_set.h"
#include "foundation/error.h"
#include "foundation/os_time.h"
#include "pool/disconnected_pool_storage_descriptor.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "storage_io/media_calls.h"
#include "storage_io/path_helpers.h"
#include "storage_io/volume_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {

namespace {

constexpr int kFoundationModule = 1;
constexpr int kJobsModule = 5;
constexpr unsigned kMessageError = 4099;
constexpr unsigned kMessageFatal = 4100;
// Four digits, five fields of two digits and five hyphens: 4 + 10 + 5 = 19.
constexpr std::size_t kInPlaceNameLength = 19;
constexpr const char* kInPlaceFormat = "%04d-%02d-%02d-%02d-%02d-%02d";
constexpr const char* kSecondaryExtension = ".SECONDARY";
constexpr std::size_t kEntryNumberLength = 8;
// These are the values callers pass; entries carry other codes, 2 and 6, in bits 16 to 23 of
// `peripheral`.
constexpr std::uint32_t kSecondaryOnlineClass = 0x10000;
constexpr std::uint32_t kDetachedSecondaryClass = 0x40000;

// The date an in-place name reads as, from the empty date; not always valid.
isotime readInPlaceName(const std::string& name) {
  isotime date = NULL_ISOTIME;
  int fields[6] = {0, 0, 0, 0, 0, 0};
  char extra = 0;
  // The trailing %c catches surplus text: a name with anything after the seconds yields 7
  // conversions instead of 6 and is refused.
  const int read = std::sscanf(name.c_str(), "%4d-%2d-%2d-%2d-%2d-%2d%c", &fields[0], &fields[1], &fields[2],
                               &fields[3], &fields[4], &fields[5], &extra);
  if (read != 6) return NULL_ISOTIME;
  for (int field : fields) {
    // A sign fits within the field width, so "-1" would read as a negative number; it is refused
    // before the narrowing casts below could wrap it.
    if (field < 0 || field > 9999) return NULL_ISOTIME;
  }
  date.year = static_cast<std::int16_t>(fields[0]);
  date.month = static_cast<std::uint8_t>(std::min(fields[1], 255));
  date.day = static_cast<std::uint8_t>(std::min(fields[2], 255));
  date.hour = static_cast<std::uint8_t>(std::min(fields[3], 255));
  date.minute = static_cast<std::uint8_t>(std::min(fields[4], 255));
  date.second = static_cast<std::uint8_t>(std::min(fields[5], 255));
  return date;
}

void createDirectories(const std::string& path) {
  if (dsk_credir(nullptr, path.c_str(), 0, nullptr, nullptr, 0) < 0) {
    throw VaultUtilities::Error(kFoundationModule, kMessageError, "Failed to create %s", path.c_str());
  }
}

}  // namespace

// Number 12 gives "00000012.SECONDARY" below the location; getSecondaryEntryLocation relies on
// these eight digits when it cuts the name off again. A null location counts as an empty one.
std::string SecondaryOffsetPolicy::formatSynchEntryPath(const char* location, unsigned number) {
  std::string path = location ? location : "";
  AddTrailingSlash(path);
  return path + VaultUtilities::formatMessage("%08d.SECONDARY", static_cast<int>(number));
}

// The length is not checked, so fields without leading zeros can pass here, while
// ExtractTaskInPlacePool also insists on 19 characters.
bool SecondaryOffsetPolicy::IsValidTaskInPlacePool(const std::string& name) {
  return ISVALID_ISOTIME(readInPlaceName(name));
}

void SecondaryOffsetPolicy::appendNewTaskInPlacePool(std::string& path, bool create) {
  // Names go down to whole seconds only, so two calls within one second would produce the same
  // directory. The pause therefore has to come before the clock is read.
  os_time::source().sleep(1);
  isotime now;
  isotime utc;
  dat_lcltime(&now);
  // The name is built from the adjusted time, not from the local time read above.
  dat_adjtime(&utc, &now, 0);
  if (ISVALID_ISOTIME(utc)) {
    path +=
        VaultUtilities::formatMessage(kInPlaceFormat, utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second);
  }
  path += '\\';
  if (create) createDirectories(path);
}

// Takes the date from the last directory of the path, with or without a trailing backslash. Each
// of the three refusals has its own text: path too short, last directory not 19 characters long,
// or no valid date in it.
isotime SecondaryOffsetPolicy::ExtractTaskInPlacePool(const std::string& path) {
  std::string directory = path;
  RemoveTrailingSlash(directory);
  if (directory.size() < kInPlaceNameLength) {
    throw VaultUtilities::Error(kFoundationModule, kMessageFatal,
                                std::string("Unexpected secondary location in-place sub-directory format."));
  }
  const std::string::size_type slash = directory.rfind('\\');
  const std::string last = slash == std::string::npos ? directory : directory.substr(slash + 1);
  if (last.size() != kInPlaceNameLength) {
    throw VaultUtilities::Error(kFoundationModule, kMessageFatal,
                                std::string("Unexpected secondary location in-place sub-directory format (2)."));
  }
  const isotime date = readInPlaceName(last);
  if (!ISVALID_ISOTIME(date)) {
    throw VaultUtilities::Error(kFoundationModule, kMessageFatal,
                                std::string("Unexpected secondary location in-place sub-directory format (3)."));
  }
  return date;
}

// The tag goes at the end of `path`, whatever the method's name suggests: "D:\S\" with vault 3
// becomes "D:\S\vault3\". kDatabaseVault asks for the number to be looked up, which works only
// while the database lists exactly one vault.
void SecondaryOffsetPolicy::prependVaultTag(std::string& path, std::uint32_t vaultId) {
  if (vaultId == kDatabaseVault) {
    DatabaseInterfaces::DbInterfaceManager manager;
    std::vector<DataObjects::VaultDataObject> vaults;
    manager.administratorInterface()->getVaults(vaults);
    if (vaults.empty()) {
      throw VaultUtilities::Error(kFoundationModule, kMessageFatal,
                                  std::string("Cannot get vault ID from the database."));
    }
    if (vaults.size() > 1) {
      throw VaultUtilities::Error(
          kFoundationModule, kMessageFatal,
          std::string("There are 2 or more vaults currently active. Unable to obtain a proper vault ID."));
    }
    vaultId = vaults.front().id;
  }
  path += VaultUtilities::formatMessage("vault%u", vaultId);
  path += '\\';
}

void SecondaryOffsetPolicy::formatTaskLocation(const DataObjects::TaskDataObject& task, std::string& path,
                                               bool create) const {
  // The vault tag is appended as it is, so the separator must be there first.
  AddTrailingSlash(path);
  prependVaultTag(path, task.vaultId);
  DataObjects::TaskDataObject record = task;
  TaskStorageDescriptor::formatTaskLocation(record, path, create, PathFormattingPolicy::DefaultPolicy);
  if (create) createDirectories(path);
}

void SecondaryOffsetPolicy::formatComputerLocation(const DataObjects::ComputerDataObject& computer, std::string& path,
                                                   bool create) const {
  // No separator is added here, so a path that is not empty has to arrive with its trailing
  // backslash. A computer is not tied to a vault number here, hence the lookup, with its errors
  // for no vault or several.
  prependVaultTag(path, kDatabaseVault);
  DataObjects::ComputerDataObject record = computer;
  TaskStorageDescriptor::formatComputerLocation(record, path, create, PathFormattingPolicy::DefaultPolicy);
}

// One string serves two purposes: if the database knows it as a pool, the pool's descriptor gives
// the location; otherwise it is taken as the path of an entry and may be refused as malformed.
std::string SecondaryOffsetPolicy::getSafesetStorageLocation(const std::string& poolGuidOrEntryPath,
                                                             const DataObjects::TaskDataObject& task) {
  bool pool = false;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    DataObjects::PoolDataObject record;
    pool = manager.administratorInterface()->getPoolByGuid(poolGuidOrEntryPath, record);
  }
  if (pool) return SecondaryPoolStorageDescriptor(poolGuidOrEntryPath, task).getPoolIndexLocation(0, 0);
  return getSecondaryEntryLocation(poolGuidOrEntryPath);
}

std::string SecondaryOffsetPolicy::getSecondaryEntryLocation(const std::string& entryPath) {
  // The search respects case and takes the first match, and at least eight characters must precede
  // it.
  const std::string::size_type extension = entryPath.find(kSecondaryExtension);
  if (extension == std::string::npos || extension < kEntryNumberLength) {
    throw VaultUtilities::Error(kFoundationModule, kMessageError,
                                std::string("unexpected secondary logical path format found in the SYNCH.DAT file"));
  }
  // In "C:\S\00000012.SECONDARY" the extension starts at 13, and 13 - 8 = 5 keeps "C:\S\".
  std::string directory = entryPath.substr(0, extension - kEntryNumberLength);
  AddTrailingSlash(directory);
  return DisconnectedPoolStorageDescriptor(VaultUtilities::upperCaseCopy(directory)).getPoolIndexLocation(0, 0);
}

std::vector<std::string> SecondaryOffsetPolicy::GetTaskSecondaryLocations(const VSynchSet& set,
                                                                          std::uint32_t storageClass) {
  std::uint32_t code = 0;
  if (storageClass == kSecondaryOnlineClass) code = 2;
  if (storageClass == kDetachedSecondaryClass) code = 6;
  std::vector<std::string> directories;
  // Any other storage class gives an empty list, not an error.
  if (code == 0) return directories;
  const DataObjects::TaskDataObject task = set.getTask() ? *set.getTask() : DataObjects::TaskDataObject();
  for (VSynchSet::const_iterator entry = set.begin(); entry != set.end(); ++entry) {
    const VSynchEntry& synch = *entry->second;
    if (!synch.active || ((synch.peripheral >> 16) & 0xFF) != code) continue;
    // Resolved entry by entry, each with its own database query; one malformed location ends the
    // whole call with an exception.
    directories.push_back(getSafesetStorageLocation(synch.location.GetPath(), task));
  }
  // Many entries can share a location. Sorting comes first because unique only drops neighbours
  // that are equal.
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  return directories;
}

std::vector<std::string> SecondaryOffsetPolicy::GetTaskSecondaryLocations(const DataObjects::TaskDataObject& task,
                                                                          std::uint32_t storageClass) {
  VSynchSet set;
  try {
    DataObjects::TaskDataObject record = task;
    set.Open(TaskStorageDescriptor::getSynchFilesStorageLocation(record), task, false);
  } catch (const std::exception& cause) {
    // The original exception is kept as a child, so its text is not lost behind the general
    // message.
    VaultUtilities::Error failure(kJobsModule, kMessageError, std::string("Failed to open input SYNCH.DAT file."));
    failure.addChildError(cause);
    throw failure;
  }
  // The files are closed before the entries are used; the query below works on what is in memory.
  set.Close(false, nullptr);
  return GetTaskSecondaryLocations(set, storageClass);
}

DataObjects::SecondaryStorageDataObject SecondaryOffsetPolicy::GetTaskLastKnownMigrateSecondaryLocation(
    std::uint32_t taskId) {
  std::vector<DataObjects::SecondaryStorageDataObject> records;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    manager.administratorInterface()->getTaskSecondaryStorages(taskId, records);
  }
  DataObjects::SecondaryStorageDataObject latest;
  isotime latestDate = NULL_ISOTIME;
  bool found = false;
  for (const DataObjects::SecondaryStorageDataObject& record : records) {
    if (record.status != 0) continue;
    // A record with status 0 whose path does not end in an in-place name makes the whole call
    // throw; others are skipped before their path is looked at.
    const isotime date = ExtractTaskInPlacePool(record.path);
    // `found` lets the first record in without a comparison against the empty date. On equal dates
    // the earlier record stays, and with no match the result is a default-constructed object.
    if (!found || dat_compare(&date, &latestDate) > 0) {
      latest = record;
      latestDate = date;
      found = true;
    }
  }
  return latest;
}

}  // namespace Pool
