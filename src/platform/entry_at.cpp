#include "platform/entry_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/file_attributes.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/share_lock.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// How often an entry that keeps changing between the look and the open is looked at.
constexpr int kTries = 8;

// A regular file of a folder, held open to test and hold its share state
// while its name changes; none for an entry of another kind.
class HeldFile {
 public:
  // ERROR_SUCCESS, with a file held where `name` is a regular file;
  // ERROR_FILE_NOT_FOUND where nothing is there; else the error.
  DWORD open(int folder, const std::string& name) {
    for (int turn = 0; turn < kTries; ++turn) {
      struct stat seen;
      if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return win_error_from_errno(errno);
      kind_ = seen.st_mode & S_IFMT;
      // Only a regular file is opened: never a FIFO or a device, whose open may wait or act.
      if (!S_ISREG(seen.st_mode)) return ERROR_SUCCESS;
      fd_.reset(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat opened;
      if (fd_.get() >= 0 && ::fstat(fd_.get(), &opened) == 0 && opened.st_ino == seen.st_ino &&
          opened.st_dev == seen.st_dev) {
        inode_ = opened.st_ino;
        return ERROR_SUCCESS;
      }
      if (fd_.get() < 0 && errno != ELOOP && errno != ENOENT) return win_error_from_errno(errno);
      fd_.reset();  // the entry changed under the look: looked at again
    }
    return ERROR_SHARING_VIOLATION;
  }
  bool folder() const { return kind_ == S_IFDIR; }
  bool file() const { return fd_.get() >= 0; }
  ino_t inode() const { return inode_; }
  // False where another holds the gate past its bound (see ShareGate).
  bool take_gate() {
    gate_.reset(new ShareGate(fd_.get()));
    return gate_->held();
  }
  // With the gate held: whether every open of the file shares it for deleting.
  bool deletable() const { return share_compatible(fd_.get(), kShareDelete, kShareAll); }
  bool read_only() const {
    FileFacts facts;
    return file_facts(fd_.get(), facts) && (facts.attributes & FILE_ATTRIBUTE_READONLY);
  }

 private:
  UniqueFd fd_;
  mode_t kind_ = 0;
  ino_t inode_ = 0;
  std::unique_ptr<ShareGate> gate_;
};

}  // namespace

DWORD delete_file_at(int folder, const std::string& name) {
  HeldFile held;
  if (const DWORD error = held.open(folder, name)) return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  if (held.folder()) return ERROR_DIRECTORY;
  if (held.file()) {
    if (!held.take_gate() || !held.deletable()) return ERROR_SHARING_VIOLATION;
  }
  if (io::unlink_at(folder, name.c_str(), 0) == 0 || errno == ENOENT) return ERROR_SUCCESS;
  return errno == EISDIR ? ERROR_DIRECTORY : win_error_from_errno(errno);
}

DWORD move_file_at(int from_folder, const std::string& from, int to_folder, const std::string& to) {
  HeldFile source, target;
  if (const DWORD error = source.open(from_folder, from)) return error;
  if (source.folder()) return ERROR_ACCESS_DENIED;
  const DWORD looked = target.open(to_folder, to);
  if (looked != ERROR_SUCCESS && looked != ERROR_FILE_NOT_FOUND) return looked;
  if (target.folder()) return ERROR_ACCESS_DENIED;
  // Two gates are taken in inode order, as every rename of the platform takes them.
  HeldFile* gates[2] = {&source, &target};
  if (source.file() && target.file() && target.inode() < source.inode()) std::swap(gates[0], gates[1]);
  for (HeldFile* held : gates) {
    if (held->file() && !held->take_gate()) return ERROR_SHARING_VIOLATION;
  }
  if (target.file() && (target.read_only() || !target.deletable())) return ERROR_ACCESS_DENIED;
  if (source.file() && !source.deletable()) return ERROR_SHARING_VIOLATION;
  if (io::rename_at(from_folder, from.c_str(), to_folder, to.c_str()) == 0) return ERROR_SUCCESS;
  return win_error_from_errno(errno);
}

}  // namespace platform
