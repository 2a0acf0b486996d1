#include "platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/folder_listing.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// O_NONBLOCK: an entry swapped for a FIFO fails O_DIRECTORY, never waits.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Folders held open down the walk; those above are let go and reopened
// through ".." on the way back up, so that depth costs no descriptors.
constexpr std::size_t kHeldFolders = 16;
// Walks of a folder that keeps gaining entries, and turns of an entry that
// keeps changing between folder and file, before the walk gives up.
constexpr int kTries = 8;

struct CloseFolder {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using FolderStream = std::unique_ptr<DIR, CloseFolder>;

struct Folder {
  FolderStream stream;  // none while let go
  std::string name;     // its name in its parent
  FileId id;
  int walks = 0;  // earlier walks that found it gaining entries
};

class TreeRemoval {
 public:
  TreeRemoval(int parent, const std::string& name, const FileId* expected, const WalkLimit& limit)
      : parent_(parent), name_(name), expected_(expected), limit_(limit), deadline_(limit.now() + limit.longest) {}

  int run() {
    if (int error = removeEntry(parent_, name_.c_str(), DT_DIR, 0)) return error;
    while (!folders_.empty()) {
      // A folder that another account fills as fast as the walk empties it
      // never comes to its end: the walk has a time limit of its own.
      if (limit_.now() > deadline_) return ETIMEDOUT;
      errno = 0;
      if (const dirent* entry = ::readdir(folders_.back().stream.get())) {
        if (is_dot_entry(entry->d_name)) continue;
        if (int error = removeEntry(::dirfd(folders_.back().stream.get()), entry->d_name, entry->d_type, 0)) {
          return error;
        }
        continue;
      }
      if (errno != 0) return errno;
      if (int error = leaveFolder()) return error;
    }
    return 0;
  }

 private:
  bool top(int at) const { return at == parent_; }

  // Removes a file or link at once; opens a folder and walks into it. `type`
  // is readdir's guess, proved by the calls themselves: a swap between
  // readdir and them changes only which of the two is tried first.
  int removeEntry(int at, const char* name, unsigned char type, int walks) {
    bool folder = type == DT_DIR;
    for (int turn = 0; turn < kTries; ++turn) {
      if (folder) {
        const int fd = ::openat(at, name, kOpenFolder);
        if (fd >= 0) return enter(fd, name, walks);
        if (errno == ENOENT) return 0;
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        if (top(at) && expected_) return ESTALE;
        folder = false;
      } else {
        if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return 0;
        if (errno != EISDIR) return errno;
        folder = true;
      }
    }
    return EAGAIN;
  }

  int enter(int fd, const char* name, int walks) {
    UniqueFd held(fd);
    struct stat seen;
    if (::fstat(fd, &seen) != 0) return errno;
    const FileId id{static_cast<std::uint64_t>(seen.st_dev), static_cast<std::uint64_t>(seen.st_ino)};
    if (folders_.empty()) {
      if (expected_ && (id.device != expected_->device || id.inode != expected_->inode)) return ESTALE;
      device_ = id.device;
      mount_ = mount_of(fd);
    } else {
      // A folder of another file system is a mount point as much as a bind
      // mount of the same one, which has the top's device.
      const MountFacts mount = mount_of(fd);
      if (id.device != device_ || mount.root || (mount.known && mount_.known && mount.id != mount_.id)) {
        return EREMOTE;
      }
    }
    FolderStream stream(::fdopendir(fd));
    if (!stream) return errno;
    held.release();
    if (folders_.size() >= kHeldFolders) folders_[folders_.size() - kHeldFolders].stream.reset();
    folders_.push_back(Folder{std::move(stream), name, id, walks});
    return 0;
  }

  // The folder on top is read to its end: it goes from its parent, walked
  // again while entries keep coming in.
  int leaveFolder() {
    Folder done = std::move(folders_.back());
    folders_.pop_back();
    int at = parent_;
    if (!folders_.empty()) {
      Folder& up = folders_.back();
      if (!up.stream) {
        const int fd = ::openat(::dirfd(done.stream.get()), "..", kOpenFolder);
        if (fd < 0) return errno == ENOENT ? ESTALE : errno;
        UniqueFd held(fd);
        struct stat seen;
        if (::fstat(fd, &seen) != 0) return errno;
        // Moved since it was let go: its place is not the walk's to guess.
        if (static_cast<std::uint64_t>(seen.st_dev) != up.id.device ||
            static_cast<std::uint64_t>(seen.st_ino) != up.id.inode) {
          return ESTALE;
        }
        up.stream.reset(::fdopendir(fd));
        if (!up.stream) return errno;
        held.release();
      }
      at = ::dirfd(up.stream.get());
    }
    done.stream.reset();
    if (::unlinkat(at, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno == ENOTEMPTY || errno == EEXIST) {
      if (done.walks + 1 >= kTries) return ENOTEMPTY;
      return removeEntry(at, done.name.c_str(), DT_DIR, done.walks + 1);
    }
    // Swapped for a file or a link since it was opened.
    if (errno == ENOTDIR) return removeEntry(at, done.name.c_str(), DT_UNKNOWN, done.walks);
    return errno;
  }

  const int parent_;
  const std::string name_;
  const FileId* const expected_;
  const WalkLimit limit_;
  const std::chrono::steady_clock::time_point deadline_;
  std::uint64_t device_ = 0;
  MountFacts mount_;
  std::vector<Folder> folders_;  // the walk's place, from the top down
};

}  // namespace

int remove_tree(int parent, const std::string& name, const FileId* expected, const WalkLimit& limit) {
  if (name.empty() || name.find('/') != std::string::npos || is_dot_entry(name.c_str())) return EINVAL;
  return TreeRemoval(parent, name, expected, limit).run();
}

int remove_tree(const std::string& path, const FileId* expected, const WalkLimit& limit) {
  const std::size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash + 1 >= path.size()) return EINVAL;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  return remove_tree(fd.get(), path.substr(slash + 1), expected, limit);
}

MountFacts mount_of(int fd) {
  struct statx seen;
  MountFacts facts;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &seen) != 0) return facts;
  facts.known = (seen.stx_mask & STATX_MNT_ID) != 0;
  facts.id = seen.stx_mnt_id;
  facts.root = (seen.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (seen.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return facts;
}

}  // namespace platform
