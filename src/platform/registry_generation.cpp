#include "platform/registry_generation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

constexpr off_t kFileSize = 4096;  // one page; the counter is its first eight bytes
constexpr char kFileName[] = "/.generation";

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counter is shared between processes");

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

bool RegistryGeneration::still_the_file(const std::string& path) const {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

std::shared_ptr<RegistryGeneration> RegistryGeneration::of(const std::string& store_dir) {
  const std::int64_t now = now_ms();
  const std::string path = store_dir + kFileName;
  std::lock_guard<std::mutex> lock(g_known_mutex);
  auto it = known().find(store_dir);
  if (it != known().end()) {
    Known& entry = it->second;
    if (now - entry.checked_ms < trust_ms()) return entry.generation;
    entry.checked_ms = now;
    if (entry.generation && entry.generation->still_the_file(path)) return entry.generation;
  }

  std::shared_ptr<RegistryGeneration> made;
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd >= 0) {
    struct stat st;
    // Every writer extends the file the same way, so whoever comes first
    // makes it; the blocks are allocated, so the mapping never faults on a
    // full disk.
    bool sized = writable ? ::posix_fallocate(fd, 0, kFileSize) == 0 : true;
    if (sized && ::fstat(fd, &st) == 0 && st.st_size >= kFileSize) {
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
