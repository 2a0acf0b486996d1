#include "formats/change_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "foundation/printable_text.h"
#include "platform/file_io.h"
#include "platform/path_map.h"

namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;

// A modification time long past (2000-01-01), in what every file system
// stores, FAT's 2 s steps from 1980 on included.
constexpr time_t kLongAgo = 946684800;

}  // namespace

bool stampNotBefore(const timespec& time, const timespec& since) {
  return time.tv_sec != since.tv_sec ? time.tv_sec > since.tv_sec : time.tv_nsec >= since.tv_nsec;
}

std::optional<ChangeStamp> ChangeStamp::take(const std::string& directory, const std::string& name) {
  std::string folder;
  sys_trans(folder, directory);
  std::string posix;
  if (folder.empty() || !platform::to_posix_path(folder, posix)) return std::nullopt;
  if (posix.back() != '/') posix += '/';
  const std::string marker = posix + name;
  const int fd = platform::io::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  struct stat seen;
  const bool read = platform::io::stat_at(fd, "", &seen, AT_EMPTY_PATH) == 0;
  // A change (setting the modification time back) moves a kept change
  // time on, never back; one that cannot be made or looked at says nothing.
  const timespec times[2] = {{0, UTIME_OMIT}, {kLongAgo, 0}};
  struct stat after;
  const bool follows = !read || ::futimens(fd, times) != 0 ||
                       platform::io::stat_at(fd, "", &after, AT_EMPTY_PATH) != 0 ||
                       !stampNotBefore(after.st_ctim, seen.st_ctim);
  ::close(fd);
  if (platform::io::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    log_show(kModule, kWarning, "Failed to remove the marker %s. err = %d", VaultUtilities::printableText(marker).c_str(),
             error);
  }
  if (!read) return std::nullopt;
  return ChangeStamp{static_cast<std::uint64_t>(seen.st_dev), seen.st_ctim, seen.st_mtim, follows};
}

bool ChangeStamp::mayHaveChangedSince(const struct stat& seen) const {
  // Either time: a writer may set a file's modification time back, never
  // its change time; a file system may keep either more coarsely.
  return stampNotBefore(seen.st_ctim, changed) || stampNotBefore(seen.st_mtim, modified);
}
