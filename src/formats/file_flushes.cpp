#include "formats/file_flushes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/path_map.h"

void FileFlushes::note(const std::string& posix, const std::string& windows, bool nameOnly) {
  const bool fresh = files_.emplace(posix, windows).second;
  if (nameOnly && fresh) {
    nameOnly_.insert(posix);
  } else if (!nameOnly) {
    nameOnly_.erase(posix);
  }
}

const platform::FlushReach& FileFlushes::reachOf(const std::string& folder) {
  const auto known = reaches_.find(folder);
  if (known != reaches_.end()) return known->second;
  return reaches_.emplace(folder, platform::FlushReach::ofFolder(folder.empty() ? "/" : folder)).first->second;
}

void FileFlushes::add(const std::string& path) {
  std::string translated;
  sys_trans(translated, path);
  std::string posix;
  // Keyed by the file as found on disk: two spellings of one file are flushed once.
  if (!mappedForFlush(translated, posix, "file")) return;
  note(posix, translated);
  folders_.add(translated);
}

void FileFlushes::addNamed(const std::string& path) {
  std::string translated;
  sys_trans(translated, path);
  std::string posix;
  if (mappedForFlush(translated, posix, "file")) note(posix, translated, true);
}

void FileFlushes::addFilesIn(const std::string& directory) { noteFilesIn(directory, nullptr, nullptr); }

void FileFlushes::addFilesChangedIn(const std::string& directory, const ChangedSince& since,
                                    const std::set<std::string>& passOver) {
  noteFilesIn(directory, &since, &passOver);
}

void FileFlushes::addFilesChangedIn(const std::string& directory, const timespec& since,
                                    const std::set<std::string>& passOver) {
  ChangedSince moment;
  moment.kernel = since;
  noteFilesIn(directory, &moment, &passOver);
}

namespace {

// The coarsest granularity of a file system's change times met (FAT's).
constexpr time_t kCoarsestStamp = 2;

// Whether the kernel's clock may have stamped `seen` at or after
// `earliest`: either time, as ChangeStamp::mayHaveChangedSince reads them.
bool kernelStampedSince(const struct stat& seen, const timespec& earliest) {
  return stampNotBefore(seen.st_ctim, earliest) || stampNotBefore(seen.st_mtim, earliest);
}

}  // namespace

void FileFlushes::noteFilesIn(const std::string& directory, const ChangedSince* since,
                              const std::set<std::string>* passOver) {
  std::string folder;
  sys_trans(folder, directory);
  if (folder.empty()) return;
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  std::string posix;
  if (!mappedForFlush(folder, posix, "folder")) return;
  // A commit lists the folder its copies were written through, a link
  // included (the trailing slash follows it); a folder given to a join is
  // listed only as itself.
  const std::string opened = since ? posix + "/" : posix;
  const int descriptor = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int openError = errno;
  // Read by getdents64: readdir reads a server's ENOENT part-way as the end.
  platform::FolderListing listing(descriptor >= 0 ? descriptor : -1);
  if (descriptor >= 0) ::close(descriptor);
  if (listing.fd() < 0) {
    const int error = descriptor >= 0 ? listing.error() : openError;
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to list the files in %s to flush them. err = %d", folder.c_str(), error));
  }
  if (posix.back() != '/') posix += '/';
  const std::string key = posix.substr(0, posix.size() - 1);
  if (reaches_.count(key) == 0) reaches_.emplace(key, platform::FlushReach::of(listing.fd()));
  // The moment in the file system's own stamps, where it was read there.
  const ChangeStamp* stamp = nullptr;
  struct stat folderSeen;
  if (since && !since->stamps.empty() && ::fstat(listing.fd(), &folderSeen) == 0) {
    for (const ChangeStamp& one : since->stamps) {
      if (one.device == static_cast<std::uint64_t>(folderSeen.st_dev)) stamp = &one;
    }
  }
  const platform::FlushReach& reach = reaches_[key];
  // Stamps of another clock say nothing of the kernel's time, nor change
  // times that follow the modification time of a change: every file may
  // have changed.
  const bool byTime = since && !since->everything && !reach.changeFollowsModified &&
                      (stamp ? !stamp->changeFollowsModified : reach.ownClock);
  // Where another clock than the kernel's may stamp (FUSE, network), the
  // kernel may too (a FUSE writeback cache stamps the writes itself): a
  // file counts if either could have stamped it after the start.
  const bool kernelToo = stamp && !reach.ownClock;
  const timespec earliest{since ? since->kernel.tv_sec - kCoarsestStamp : 0, 0};
  bool noted = false;
  for (;;) {
    const dirent* entry = listing.next();
    if (!entry) {
      // A listing cut short would pass over the rest.
      if (listing.error() != 0) {
        const int error = listing.error();
        throw std::runtime_error(VaultUtilities::formatMessage("Failed to list the files in %s to flush them. err = %d",
                                                               folder.c_str(), error));
      }
      break;
    }
    // The listing tells most file systems' entries' kinds: one look fewer
    // each, where the change time is not asked.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    std::string path = posix + entry->d_name;
    if (passOver && passOver->count(path) != 0) continue;
    // A look that fails but for the file being gone is no "unchanged":
    // the file is noted, and its flush says what fails.
    struct stat seen;
    bool looked = false;
    if (byTime || entry->d_type == DT_UNKNOWN) {
      if (platform::io::stat_at(listing.fd(), entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(seen.st_mode)) continue;
        looked = true;
      } else if (errno == ENOENT) {
        continue;
      }
    }
    if (byTime && looked &&
        !(stamp ? stamp->mayHaveChangedSince(seen) || (kernelToo && kernelStampedSince(seen, earliest))
                : stampNotBefore(seen.st_ctim, earliest))) {
      continue;
    }
    note(path, folder + entry->d_name);
    noted = true;
  }
  if (noted || !since) folders_.add(folder);
}

const FileFlushes::Listing& FileFlushes::listingOf(const std::string& folder) {
  const auto known = listings_.find(folder);
  if (known != listings_.end()) return known->second;
  Listing listing;
  std::string mapped = folder;
  if (mapped.size() == 2 && mapped[1] == ':') mapped += '\\';  // a drive's root
  if (platform::to_posix_path(mapped, listing.posix)) {
    if (listing.posix.back() != '/') listing.posix += '/';
    std::unique_ptr<DIR, int (*)(DIR*)> names(::opendir(listing.posix.c_str()), ::closedir);
    while (const dirent* entry = names ? ::readdir(names.get()) : nullptr) listing.names.insert(entry->d_name);
  }
  return listings_.emplace(folder, std::move(listing)).first->second;
}

void FileFlushes::addBelow(const std::string& path, const std::vector<std::string>& roots) {
  std::string translated;
  sys_trans(translated, path);
  // A name found as written in its folder's listing needs no look of its
  // own; any other is mapped as add maps it (letter case aside).
  const std::string::size_type slash = translated.find_last_of("\\/");
  std::string file;
  if (slash != std::string::npos) {
    const Listing& folder = listingOf(translated.substr(0, slash));
    const std::string name = translated.substr(slash + 1);
    if (!folder.posix.empty() && folder.names.count(name) != 0) file = folder.posix + name;
  }
  if (file.empty() && !mappedForFlush(translated, file, "file")) return;
  note(file, translated);
  // How many folders lie between the file and the root that holds it: the
  // mapping keeps one component for each, so as many in the Windows path.
  std::size_t between = 0;
  for (const std::string& root : roots) {
    auto top = roots_.find(root);
    if (top == roots_.end()) {
      std::string given, posix;
      sys_trans(given, root);
      if (!mappedForFlush(given, posix, "folder")) posix.clear();
      while (!posix.empty() && posix.back() == '/') posix.pop_back();
      top = roots_.emplace(root, posix).first;
    }
    const std::string& folder = top->second;
    if (folder.empty() || file.size() <= folder.size() + 1 || file.compare(0, folder.size(), folder) != 0 ||
        file[folder.size()] != '/') {
      continue;
    }
    between = static_cast<std::size_t>(std::count(file.begin() + folder.size() + 1, file.end(), '/'));
    break;
  }
  // The file's folder, then each above it up to the root: each holds the
  // name of the one below. Each folder is noted once, however many files.
  std::string named = translated;
  for (std::size_t level = 0; level <= between; ++level) {
    const std::string::size_type end = named.find_last_of("\\/");
    if (end == std::string::npos) break;
    std::string holder = named.substr(0, end);
    if (noted_.insert(holder).second) folders_.add(named);
    named = std::move(holder);
  }
}

namespace {

// A flush of a file waits for its own journal commit; from this many files
// on one file system on, one flush of the whole file system costs less,
// whatever else it then waits for.
constexpr std::size_t kManyFiles = 64;

// The file system of the folder holding the file `posix`, by that folder
// (its files share it), asked once for each folder; false when it is gone.
bool deviceOf(const std::string& posix, std::map<std::string, dev_t>& folders, dev_t& device) {
  const std::string folder = posix.substr(0, posix.find_last_of('/') + 1);
  const auto known = folders.find(folder);
  if (known != folders.end()) {
    device = known->second;
    return true;
  }
  struct stat seen;
  if (::stat(folder.c_str(), &seen) != 0) return false;
  folders.emplace(folder, seen.st_dev);
  device = seen.st_dev;
  return true;
}

}  // namespace

void FileFlushes::flushMany() {
  std::map<std::string, dev_t> folders;
  std::map<dev_t, std::vector<std::map<std::string, std::string>::iterator>> byDevice;
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    dev_t device = 0;
    if (deviceOf(it->first, folders, device)) byDevice[device].push_back(it);
  }
  for (const auto& device : byDevice) {
    if (device.second.size() < kManyFiles) continue;
    const std::string& posix = device.second.front()->first;
    // Elsewhere syncfs is answered and may keep nothing (FUSE).
    if (!reachOf(posix.substr(0, posix.find_last_of('/'))).wholeFlushes) continue;
    const std::string folder = posix.substr(0, posix.find_last_of('/') + 1);
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0 || platform::io::sync_file_system(descriptor) != 0) {
      const int error = errno;
      if (descriptor >= 0) ::close(descriptor);
      throw std::runtime_error(VaultUtilities::formatMessage("Failed to flush the file system of %s. err = %d",
                                                             device.second.front()->second.c_str(), error));
    }
    ::close(descriptor);
    for (const auto& file : device.second) {
      nameOnly_.erase(file->first);
      files_.erase(file);
    }
    folders_.forgetOn(static_cast<std::uint64_t>(device.first));
  }
  // The rest one by one, then their folders, as flush does.
  flush();
}

void FileFlushes::flush() {
  for (auto it = files_.begin(); it != files_.end(); it = files_.erase(it)) {
    // Where a folder's flush keeps nothing, only the file's whole flush
    // carries its name to the disk.
    const bool folderFlushes = reachOf(it->first.substr(0, it->first.find_last_of('/'))).wholeFlushes;
    const bool nameOnly = nameOnly_.erase(it->first) != 0;
    if (nameOnly && folderFlushes) continue;
    // A file that is not there has nothing to flush: the step that uses
    // its name reports it.
    const bool flushed =
        folderFlushes ? platform::io::sync_file_data(it->first) : platform::io::sync_file_whole(it->first);
    if (!flushed && errno != ENOENT) {
      const int error = errno;
      if (nameOnly) nameOnly_.insert(it->first);
      throw std::runtime_error(
          VaultUtilities::formatMessage("Failed to flush the file %s. err = %d", it->second.c_str(), error));
    }
  }
  // The names last: a folder's flush makes durable the names its files
  // were given, and the files' data flushes do not.
  folders_.flush();
  noted_.clear();
  roots_.clear();
  listings_.clear();
  reaches_.clear();
}
