#include "platform/folder_lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/environment.h"
#include "platform/fork_count.h"
#include "platform/shared_access.h"

namespace platform {

namespace {

constexpr std::size_t kThreadStripes = 64;
// Each folder has a range of 2^kNameBits bytes: the whole range locks the
// folder, one byte of it a name.
constexpr int kNameBits = 16;

// Only the vault's accounts may write it or its folder (shared_access.h):
// another's lock there would hold up the vault's creators.
int open_lock_file(const std::string& root) { return open_shared_file(root + "/run", "folder-locks"); }

}  // namespace

struct FolderLockFile::Table {
  std::string root;
  unsigned forks = 0;
  int fd = -1;
  // Threads of this process share the descriptor, and so its locks: they
  // take turns here first, as the lock file makes processes do.
  std::shared_mutex folders[kThreadStripes];
  std::mutex names[kThreadStripes];

  ~Table() {
    if (fd >= 0) ::close(fd);
  }
};

// The table of this process under the current root, opened again after a
// fork; null with errno set (and shared_file_reason) where the lock file
// cannot be had: tried again at the next lock, never kept.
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
    if (made->fd < 0) return nullptr;
    *current = std::move(made);
  }
  return *current;
}

bool FolderLockFile::lock(dev_t device, ino_t inode, const std::string* key) {
  std::shared_ptr<Table> table = current_table();
  if (!table) return false;
  // Far apart for neighbouring inodes; a shared range only makes two folders take turns.
  const std::uint64_t mixed = (static_cast<std::uint64_t>(inode) * 0x9E3779B97F4A7C15ULL) ^
                              (static_cast<std::uint64_t>(device) * 0xC2B2AE3D27D4EB4FULL);
  const std::uint64_t folder = mixed >> 24;  // 40 bits
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(folder << kNameBits);
  fl.l_len = off_t{1} << kNameBits;
  std::size_t name_stripe = 0;
  std::shared_mutex& folder_turn = table->folders[folder % kThreadStripes];
  if (key) {
    const std::uint64_t name = std::hash<std::string>()(*key) % ((std::uint64_t{1} << kNameBits) - 1);
    fl.l_start += static_cast<off_t>(name + 1);
    fl.l_len = 1;
    name_stripe = (folder ^ name) % kThreadStripes;
    folder_turn.lock_shared();
    table->names[name_stripe].lock();
  } else {
    folder_turn.lock();
  }
  int rc;
  while ((rc = ::fcntl(table->fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
  }
  table_ = std::move(table);
  start_ = fl.l_start;
  length_ = fl.l_len;
  folder_stripe_ = folder % kThreadStripes;
  name_stripe_ = key ? static_cast<int>(name_stripe) : -1;
  if (rc != 0) {
    const int error = errno;
    release_turns();
    errno = error;
    return false;
  }
  return true;
}

void FolderLockFile::release_turns() {
  if (name_stripe_ >= 0) {
    table_->names[name_stripe_].unlock();
    table_->folders[folder_stripe_].unlock_shared();
  } else {
    table_->folders[folder_stripe_].unlock();
  }
  table_.reset();
}

void FolderLockFile::unlock() {
  if (!table_) return;
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start_;
  fl.l_len = length_;
  ::fcntl(table_->fd, F_OFD_SETLK, &fl);
  release_turns();
}

}  // namespace platform
