#include "platform/registry_generation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/guarded_read.h"
#include "platform/registry_store.h"
#include "platform/shared_access.h"
#include "platform/vault_folder.h"

namespace platform {
namespace {

constexpr off_t kFileSize = 4096;  // one page; the counter is its first eight bytes
constexpr char kFileName[] = ".generation";

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counter is shared between processes");

// What a reading of a file cut short gives: the top bit, which no count
// reaches, and a number no other such reading gave.
constexpr std::uint64_t kFaulted = 1ULL << 63;
std::atomic<std::uint64_t> g_faulted_readings{0};

struct Known {
  std::shared_ptr<RegistryGeneration> generation;
  std::int64_t checked_ms;
};

std::mutex g_known_mutex;
std::unordered_map<std::string, Known>& known() {
  static auto* instance = new std::unordered_map<std::string, Known>;  // outlives static destructors
  return *instance;
}

}  // namespace

std::atomic<std::int64_t> RegistryGeneration::trust_ms_{1000};

std::int64_t RegistryGeneration::now_ms() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

RegistryGeneration::~RegistryGeneration() {
  if (map_) ::munmap(map_, static_cast<std::size_t>(kFileSize));
}

std::uint64_t RegistryGeneration::current() const {
  std::uint64_t value = 0;
  if (guarded_load(counter_, value)) return value;
  faulted_.store(true, std::memory_order_relaxed);
  return kFaulted | g_faulted_readings.fetch_add(1, std::memory_order_relaxed);
}

void RegistryGeneration::bump() {
  if (writable_ && !guarded_increment(counter_)) faulted_.store(true, std::memory_order_relaxed);
}

bool RegistryGeneration::still_the_file(int store) const {
  struct stat st;
  return ::fstatat(store, kFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

namespace {

// Opens the generation file in the store open as `store`, made there where
// missing, no link followed: -1 where it cannot be had (a link, a file with
// another name elsewhere, neither writable nor readable).
int open_generation(int store, bool& writable) {
  writable = true;
  int fd = open_in_folder(store, kFileName, O_RDWR);
  if (fd < 0 && errno == ENOENT) {
    fd = open_in_folder(store, kFileName, O_RDWR | O_CREAT | O_EXCL, 0660);
    // The vault's group writes it too, whatever this process's umask.
    if (const int error = fd >= 0 ? hand_group_on(fd, store, 0660) : 0; error != 0) {
      ::close(fd);
      fd = -1;
      errno = error;
    }
    if (fd < 0 && errno == EEXIST) fd = open_in_folder(store, kFileName, O_RDWR);  // another process made it first
  }
  if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS)) return fd;
  writable = false;
  return open_in_folder(store, kFileName, O_RDONLY);
}

}  // namespace

std::shared_ptr<RegistryGeneration> RegistryGeneration::of(const std::string& store_dir) {
  const std::int64_t now = now_ms();
  std::lock_guard<std::mutex> lock(g_known_mutex);
  auto it = known().find(store_dir);
  // One found cut short is opened again (and sized again by a writer).
  const bool faulted = it != known().end() && it->second.generation && it->second.generation->faulted();
  if (it != known().end() && !faulted && now - it->second.checked_ms < trust_ms()) return it->second.generation;
  // Reached as every file of the store is: its folder walked to, the file
  // itself opened from it without following a link.
  const std::shared_ptr<const UniqueFd> store = registry_store_folder(store_dir, false);
  if (it != known().end()) {
    Known& entry = it->second;
    entry.checked_ms = now;
    if (store && entry.generation && !faulted && entry.generation->still_the_file(store->get())) {
      return entry.generation;
    }
  }

  std::shared_ptr<RegistryGeneration> made;
  bool writable = false;
  const int fd = store ? open_generation(store->get(), writable) : -1;
  if (fd >= 0) {
    struct stat st;
    // Every writer extends the file the same way, so whoever comes first
    // makes it; the blocks are allocated, so the mapping never faults on a
    // full disk.
    bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 (!writable || ::posix_fallocate(fd, 0, kFileSize) == 0) && ::fstat(fd, &st) == 0;
    if (sized && st.st_size >= kFileSize) {
      guard_mapped_words();
      void* map = ::mmap(nullptr, static_cast<std::size_t>(kFileSize), PROT_READ | (writable ? PROT_WRITE : 0),
                         MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        made.reset(new RegistryGeneration);
        made->map_ = map;
        made->counter_ = static_cast<std::atomic<std::uint64_t>*>(map);
        made->writable_ = writable;
        made->dev_ = st.st_dev;
        made->ino_ = st.st_ino;
      }
    }
    ::close(fd);
  }
  known()[store_dir] = Known{made, now};
  return made;
}

}  // namespace platform
