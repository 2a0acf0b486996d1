#include "formats/folder_claim.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "database/database_interfaces.h"
#include "formats/folder_flushes.h"
#include "formats/mount_files.h"
#include "formats/mount_lock.h"
#include "formats/mount_text.h"
#include "formats/synch_set.h"
#include "formats/task_folder.h"
#include "formats/transaction_log.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/printable_text.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "storage_io/file_base.h"
#include "storage_io/path_helpers.h"

namespace Pool {
namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;

// A snapshot's cached copy is "<file>.vba-cached.<n>" (the pool's
// OnlineTaskSnapshot::TEMP_EXTENSION, which lies above this layer).
constexpr const char* kCachedExtension = ".vba-cached";

std::string folderOf(const std::string& directory) {
  std::string folder = directory;
  AddTrailingSlash(folder);
  return folder;
}

// The whole text of the marker in `folder`, when there is one.
std::optional<std::string> markerText(const std::string& folder) {
  const std::string path = folder + MountMarker::FILE_NAME;
  std::string posix, text;
  // A folder of another provider's holds no marker: no mount can write one
  // there. One that cannot be looked at is refused as the read is.
  if (!platform::to_posix_path_of_new(path, posix) && !platform::look_failed(GetLastError())) return std::nullopt;
  if (!readWholeFile("The mount marker " + path, path, MountMarker::LARGEST, text)) return std::nullopt;
  return text;
}

bool isCachedSynchFileName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t extension = std::strlen(kCachedExtension);
  if (dot == std::string::npos || dot < extension || std::atoi(name.c_str() + dot + 1) == 0) return false;
  const std::size_t base = dot - extension;
  return boost::algorithm::iequals(name.substr(base, extension), kCachedExtension) &&
         VSynchSet::isSetFileName(name.substr(0, base));
}

// The length of a task transaction's id, which follows the whole name of a
// file in the name of its working copy (TaskTransaction::getTempFile).
constexpr std::size_t kTransactionIdLength = 8;

// The names of the files of `directory` that `wanted` takes, in listing order.
std::vector<std::string> filesIn(const std::string& directory, bool (*wanted)(const std::string&)) {
  std::vector<std::string> names = filesMatching(folderOf(directory) + "*", false);
  names.erase(std::remove_if(names.begin(), names.end(), [wanted](const std::string& name) { return !wanted(name); }),
              names.end());
  return names;
}

}  // namespace

bool isTaskFileName(const std::string& name) {
  return VSynchSet::isSetFileName(name) || boost::algorithm::iends_with(name, ".sec") ||
         MountMarker::isTemporary(name) || isCachedSynchFileName(name);
}

bool holdsSynchSet(const std::string& name) { return VSynchSet::isSetFileName(name) || isCachedSynchFileName(name); }

std::vector<std::string> taskFilesIn(const std::string& directory) { return filesIn(directory, &isTaskFileName); }

bool isTransactionFileName(const std::string& name) {
  if (boost::algorithm::istarts_with(name, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME)) return true;
  if (isTaskFileName(name)) return false;
  std::string copy = name;
  for (const char* extension : {FileBase::NEW_FILE_EXTENSION, FileBase::BACKUP_FILE_EXTENSION}) {
    if (boost::algorithm::iends_with(copy, extension)) {
      copy.erase(copy.size() - std::strlen(extension));
      break;
    }
  }
  if (copy.size() <= kTransactionIdLength) return false;
  const std::size_t id = copy.size() - kTransactionIdLength;
  for (std::size_t at = id; at < copy.size(); ++at) {
    if (!std::isxdigit(static_cast<unsigned char>(copy[at]))) return false;
  }
  return isTaskFileName(copy.substr(0, id));
}

std::vector<std::string> transactionFilesIn(const std::string& directory) {
  return filesIn(directory, &isTransactionFileName);
}

std::optional<MountMarker> readMountMarker(const std::string& directory) {
  const std::optional<std::string> text = markerText(folderOf(directory));
  if (!text) return std::nullopt;
  return MountMarker::parse(*text);
}

bool removeOwnMountMarker(const std::string& directory, const std::string& token) {
  const std::string folder = folderOf(directory);
  const std::optional<std::string> text = markerText(folder);
  if (!text || token.empty() || MountMarker::tokenOf(*text) != token) return false;
  removeDurably(folder, MountMarker::FILE_NAME);
  return true;
}

namespace {

// Whether the file `name` of `folder` is provably the mount's of `marker`:
// one of its hidden copies, or the file `placed` it names, as it names it.
bool provenAs(const std::string& folder, const MountMarker& marker, const std::string& name, const CopiedFile* placed) {
  if (MountMarker::isTemporaryOf(marker.token, name)) return true;
  if (!placed) return false;
  const std::optional<CopiedFile> now = CopiedFile::of(folder + name);
  return now && *now == *placed;
}

// The task files of `folder` split by `marker` (none: no file is proven);
// the others are passed over when `others` is none.
void split(const std::string& folder, const MountMarker* marker, std::vector<std::string>& proven,
           std::vector<std::string>* others) {
  std::unordered_map<std::string, const CopiedFile*> named;
  if (marker) {
    for (const MarkedFile& file : marker->files) named.emplace(MountText::foldedName(file.name), &file.copy);
  }
  for (const std::string& name : taskFilesIn(folder)) {
    bool isProven = false;
    if (marker) {
      const auto placed = named.find(MountText::foldedName(name));
      isProven = provenAs(folder, *marker, name, placed == named.end() ? nullptr : placed->second);
    }
    if (isProven) {
      proven.push_back(name);
    } else if (others) {
      others->push_back(name);
    }
  }
}

}  // namespace

bool provenBy(const std::string& directory, const MountMarker& marker, const std::string& name) {
  return provenAs(folderOf(directory), marker, name, marker.placed(name));
}

void splitByMarker(const std::string& directory, const MountMarker* marker, std::vector<std::string>& proven,
                   std::vector<std::string>& others) {
  split(folderOf(directory), marker, proven, &others);
}

std::vector<std::string> provenFiles(const std::string& directory, const MountMarker& marker) {
  std::vector<std::string> proven;
  split(folderOf(directory), &marker, proven, nullptr);
  return proven;
}

void refuseOtherTasksFile(const std::string& directory, const std::string& name, const std::string& taskName) {
  throw std::runtime_error("The synchronisation folder " + directory + " holds " + name + " of another task: task " +
                           taskName + " cannot be mounted there. The folder is that task's: mount task " + taskName +
                           " under another computer, or, if that task is no longer wanted, delete it from the vault "
                           "with its files and mount again");
}

namespace {

// The task GUID that every synchronisation file or snapshot copy among
// `names` of `folder` names, when each names one and the same and the rest
// are secondary index files; empty otherwise (one that cannot be read
// included, or a mount's hidden copy).
std::string soleSetOwner(const std::string& folder, const std::vector<std::string>& names) {
  std::string owner;
  for (const std::string& name : names) {
    if (!holdsSynchSet(name)) {
      if (boost::algorithm::iends_with(name, ".sec")) continue;
      return std::string();
    }
    std::string named;
    try {
      named = taskGuidInHeader(folder + name);
    } catch (const std::exception&) {
      return std::string();
    }
    if (!MountText::isGuidText(named) || (!owner.empty() && !MountText::sameGuid(owner, named))) return std::string();
    owner = named;
  }
  return owner;
}

}  // namespace

FolderClaim::FolderClaim(const std::string& directory, DatabaseInterfaces::AdministratorInterface& administrator,
                         const std::string& mountedGuid)
    : directory_(folderOf(directory)), marker_(readMountMarker(directory_)) {
  if (marker_) {
    held_ = vaultHoldsTaskGuid(administrator, marker_->taskGuid) || MountLock::heldElsewhere(marker_->taskGuid);
  }
  splitByMarker(directory_, marker_ && !held_ ? &*marker_ : nullptr, proven_, others_);
  if (held_ || mountedGuid.empty() || others_.empty()) return;
  // The same GUID's set, its task deleted by its rows: a gone writer's
  // leftover, which goes as that task's transaction does.
  const std::string owner = soleSetOwner(directory_, others_);
  if (owner.empty() || !MountText::sameGuid(owner, mountedGuid) || vaultHoldsTaskGuid(administrator, owner)) return;
  left_.swap(others_);
  leftGuid_ = owner;
}

void FolderClaim::refuseMount(const std::string& taskName) const {
  if (held_) {
    throw std::runtime_error("Another mount of task " + taskName + " is under way or unfinished: " + directory_ +
                             " holds the marker of its mount of task " + marker_->taskGuid);
  }
  if (!others_.empty()) refuseOtherTasksFile(directory_, others_.front(), taskName);
}

void removeFolderFiles(const std::string& directory, const std::vector<std::string>& names) {
  const std::string folder = folderOf(directory);
  FolderFlushes removed;
  for (const std::string& name : names) {
    const std::string path = folder + name;
    if (!FileBase::deleteFile(path.c_str())) {
      throw std::runtime_error(VaultUtilities::formatMessage("Failed to delete %s: err = %d", path.c_str(),
                                                             static_cast<int>(GetLastError())));
    }
    removed.add(path);
  }
  removed.flush();
}

void FolderClaim::clearLeft(const std::string& before) const {
  for (const std::string& name : left_) {
    log_show(kModule, kWarning, "Removing %s left in '%s' by task %s, which the vault does not hold, %s",
             VaultUtilities::printableText(name).c_str(), directory_.c_str(),
             VaultUtilities::printableText(leftGuid_).c_str(), before.c_str());
  }
  removeFolderFiles(directory_, left_);
}

void FolderClaim::clear() const {
  // The marker proves the files until their removal is on disk.
  removeFolderFiles(directory_, proven_);
  if (marker_) removeDurably(directory_, MountMarker::FILE_NAME);
}

}  // namespace Pool
