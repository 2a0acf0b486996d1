#include "platform/folder_lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/environment.h"
#include "platform/fork_count.h"

namespace platform {

namespace {

constexpr std::size_t kThreadStripes = 64;

int open_lock_file(const std::string& root) {
  const std::string run = root + "/run";
  const std::string path = run + "/folder-locks";
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd >= 0) {
      ::fchmod(fd, 0660);  // not narrowed by the umask: every account of the vault's group locks
      return fd;
    }
    if (errno == EEXIST) return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (errno != ENOENT || (::mkdir(run.c_str(), 0770) != 0 && errno != EEXIST)) return -1;
  }
  return -1;
}

}  // namespace

struct FolderLockFile::Table {
  std::string root;
  unsigned forks = 0;
  int fd = -1;
  std::mutex threads[kThreadStripes];

  ~Table() {
    if (fd >= 0) ::close(fd);
  }
};

// The table of this process under the current root, opened again after a fork.
std::shared_ptr<FolderLockFile::Table> FolderLockFile::current_table() {
  static std::mutex* mutex = new std::mutex();  // both outlive static destructors
  static std::shared_ptr<Table>* current = new std::shared_ptr<Table>();
  const std::string root = vault_root();
  const unsigned forks = forks_so_far();
  std::lock_guard<std::mutex> guard(*mutex);
  if (!*current || (*current)->root != root || (*current)->forks != forks) {
    auto made = std::make_shared<Table>();
    made->root = root;
    made->forks = forks;
    made->fd = open_lock_file(root);
    *current = std::move(made);
  }
  return *current;
}

bool FolderLockFile::lock(dev_t device, ino_t inode) {
  std::shared_ptr<Table> table = current_table();
  if (table->fd < 0) return false;
  // Far apart for neighbouring inodes; a shared byte only makes two folders take turns.
  const std::uint64_t mixed = (static_cast<std::uint64_t>(inode) * 0x9E3779B97F4A7C15ULL) ^
                              (static_cast<std::uint64_t>(device) * 0xC2B2AE3D27D4EB4FULL);
  const std::int64_t byte = static_cast<std::int64_t>(mixed >> 34);
  std::mutex& among_threads = table->threads[static_cast<std::size_t>(byte) % kThreadStripes];
  among_threads.lock();
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int rc;
  while ((rc = ::fcntl(table->fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    among_threads.unlock();
    return false;
  }
  table_ = std::move(table);
  byte_ = byte;
  return true;
}

void FolderLockFile::unlock() {
  if (!table_) return;
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte_;
  fl.l_len = 1;
  ::fcntl(table_->fd, F_OFD_SETLK, &fl);
  table_->threads[static_cast<std::size_t>(byte_) % kThreadStripes].unlock();
  table_.reset();
}

}  // namespace platform
