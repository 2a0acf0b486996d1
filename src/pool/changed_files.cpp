/*
 * Lists one folder and hands the files changed since a given moment to a FileFlushes. The moment
 * should come from changeClockNow(), taken before the changes begin. POSIX paths serve for listing
 * and for matching passOver, Windows paths for the flush list.
 */
#include "pool/changed_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "formats/file_flushes.h"
#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "platform/path_map.h"

namespace Pool {

namespace {

// Equal times count as changed, because the coarse clock stands still between ticks and a change
// can bear the very time of `since`.
bool notBefore(const timespec& time, const timespec& since) {
  return time.tv_sec != since.tv_sec ? time.tv_sec > since.tv_sec : time.tv_nsec >= since.tv_nsec;
}

}  // namespace

timespec changeClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

void addFilesChangedSince(FileFlushes& flushes, const std::string& folder, const timespec& since,
                          const std::set<std::string>& passOver) {
  std::string windows;
  sys_trans(windows, folder);
  if (windows.empty()) return;
  if (windows.back() != '\\' && windows.back() != '/') windows += '\\';
  std::string posix;
  if (!platform::to_posix_path(windows, posix)) return;
  if (posix.back() != '/') posix += '/';
  const int descriptor = ::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Once fdopendir succeeds, closedir closes the descriptor too; if it fails, the descriptor must
  // be closed here, after errno is saved.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(descriptor >= 0 ? ::fdopendir(descriptor) : nullptr, ::closedir);
  if (!listing) {
    const int error = errno;
    if (descriptor >= 0) ::close(descriptor);
    throw std::runtime_error(VaultUtilities::formatMessage("Failed to list the files in %s to flush them. err = %d",
                                                           windows.c_str(), error));
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    // Some file systems report DT_UNKNOWN, so fstatat decides. An entry that has vanished
    // meanwhile is skipped.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat seen;
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        !notBefore(seen.st_ctim, since) || passOver.count(posix + entry->d_name) != 0) {
      continue;
    }
    flushes.add(windows + entry->d_name);
  }
}

}  // namespace Pool
