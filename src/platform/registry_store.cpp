/*
 * Keeps one open descriptor per registry store and opens what lies below a store from it, so that
 * a link inside the store is refused. registry_store_folder hands back the kept descriptor, or
 * walks to the folder again and replaces the entry. open_in_store picks the known store a path
 * lies in and goes through that call, so a store has to be reached once before paths below it can
 * be opened. The table of stores is shared by all threads under one mutex, while the reason for a
 * refusal belongs to the thread that met it.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "platform/registry_generation.h"
#include "platform/shared_access.h"
#include "platform/vault_folder.h"

namespace platform {
namespace {

// An entry with a null `fd` is a store whose walk failed or that was forgotten: its path is still
// known, but the next use walks again.
struct Store {
  std::shared_ptr<const UniqueFd> fd;
  std::int64_t walked_ms = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t walk = 0;
};

// Raised before it is used, so the first walk is number 1 and 0 stays free to mean that no walk is
// kept.
std::atomic<std::uint64_t> g_walks{0};

std::mutex g_stores_mutex;
std::map<std::string, Store>& stores() {
  static auto* instance = new std::map<std::string, Store>;  // outlives static destructors
  return *instance;
}

thread_local std::string t_refusal;

std::atomic<bool> g_without_openat2{false};

// Opens `rel` below the folder open as `base` name by name, none followed.
int open_name_by_name(int base, const std::string& rel, int flags) {
  const std::vector<std::string> names = path_names("/" + rel);
  if (names.empty()) return ::openat(base, ".", flags | O_CLOEXEC);
  UniqueFd folder;
  int at = base;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const int fd = ::openat(at, names[i].c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
      const int error = errno;
      // O_DIRECTORY with O_NOFOLLOW reports a link as ENOTDIR, just like a plain file, so the name
      // is examined to give ELOOP for links, as openat2 does.
      errno = (error == ENOTDIR || error == ELOOP) && ::fstatat(at, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(st.st_mode)
                  ? ELOOP
                  : error;
      return -1;
    }
    // O_PATH with O_NOFOLLOW opens a link itself.
    if (last && (flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
    if (last) return fd;
    // Closes the folder before this one, which is no longer needed once the next name has been
    // opened from it; `base` stays the caller's.
    folder.reset(fd);
    at = fd;
  }
  return -1;
}

int open_beneath(int base, const std::string& rel, int flags) {
  if (!g_without_openat2.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    // No O_NOFOLLOW: with O_PATH it would open a final link rather than refuse it.
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Only ENOSYS is remembered; after EPERM the next open tries openat2 again.
    if (errno == ENOSYS) g_without_openat2.store(true, std::memory_order_relaxed);
    // A filter that refuses the call (EPERM) has the names opened one by one.
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
  return open_name_by_name(base, rel, flags);
}

// Names the link that refused `rel` below the store `store` (open as `base`).
void name_the_link(int base, const std::string& store, const std::string& rel) {
  std::string path = store;
  UniqueFd folder;
  int at = base;
  for (const std::string& name : path_names("/" + rel)) {
    path += "/" + name;
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      t_refusal = path + " is a symbolic link of account " + std::to_string(st.st_uid) +
                  ": the registry follows no link in its store";
      return;
    }
    folder.reset(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return;
    at = folder.get();
  }
}

}  // namespace

std::shared_ptr<const UniqueFd> registry_store_folder(const std::string& store, bool make, std::uint64_t* walk) {
  const std::int64_t now = RegistryGeneration::now_ms();
  {
    std::lock_guard<std::mutex> lock(g_stores_mutex);
    const auto known = stores().find(store);
    // Kept while its path still names it (a store removed and made again,
    // or moved away, is walked to again at once).
    struct stat named;
    // lstat looks at the name itself, so a link put in the store's place shows its own inode and
    // leads to a new walk.
    if (known != stores().end() && known->second.fd && now - known->second.walked_ms < RegistryGeneration::trust_ms() &&
        ::lstat(store.c_str(), &named) == 0 && named.st_dev == known->second.device &&
        named.st_ino == known->second.inode) {
      if (walk) *walk = known->second.walk;
      return known->second.fd;
    }
  }
  std::string why;
  const int fd = open_walked_folder(store, 0770, make, why);
  // Saved at once, since the calls below may overwrite errno before it is handed to the caller.
  const int error = errno;
  std::shared_ptr<const UniqueFd> held = fd >= 0 ? std::make_shared<const UniqueFd>(fd) : nullptr;
  struct stat st = {};
  if (held && ::fstat(fd, &st) != 0) st = {};
  const std::uint64_t number = held ? ++g_walks : 0;
  if (walk) *walk = number;
  {
    std::lock_guard<std::mutex> lock(g_stores_mutex);
    // Known even when it failed, so that paths below it are told apart.
    stores()[store] = Store{held, now, st.st_dev, st.st_ino, number};
  }
  if (!held) {
    t_refusal = why;
    errno = error;
  }
  return held;
}

int open_in_store(const std::string& path, int flags) {
  std::string store;
  {
    std::lock_guard<std::mutex> lock(g_stores_mutex);
    for (const auto& known : stores()) {
      const std::string& dir = known.first;
      // The longest match wins, and it must end at a slash: "/v/registry2/a" does not lie in
      // "/v/registry".
      if (dir.size() > store.size() && path.compare(0, dir.size(), dir) == 0 &&
          (path.size() == dir.size() || path[dir.size()] == '/'))
        store = dir;
    }
  }
  if (store.empty()) {
    errno = EXDEV;
    return -1;
  }
  // Called after the lock above is released, because it takes the same mutex.
  const std::shared_ptr<const UniqueFd> base = registry_store_folder(store, false);
  if (!base) return -1;
  // With the store "/v/registry", the path "/v/registry/A/@b" leaves "A/@b".
  const std::string rel = path.size() == store.size() ? std::string(".") : path.substr(store.size() + 1);
  const int fd = open_beneath(base->get(), rel, flags);
  if (fd < 0 && errno == ELOOP) {
    name_the_link(base->get(), store, rel);
    errno = ELOOP;
  }
  return fd;
}

std::uint64_t registry_store_walk(const std::string& store) {
  std::lock_guard<std::mutex> lock(g_stores_mutex);
  const auto known = stores().find(store);
  return known != stores().end() && known->second.fd ? known->second.walk : 0;
}

std::string registry_refusal() { return t_refusal; }

void set_registry_refusal(const std::string& why) { t_refusal = why; }

void registry_forget_stores() {
  std::lock_guard<std::mutex> lock(g_stores_mutex);
  // The entries stay, so open_in_store can still tell which store a path lies in.
  for (auto& known : stores()) known.second.fd.reset();
}

void registry_open_name_by_name(bool on) { g_without_openat2.store(on, std::memory_order_relaxed); }

}  // namespace platform
