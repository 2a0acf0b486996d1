#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/case_blind.h"
#include "platform/coding.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"
#include "platform/folder_listing.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/registry_generation.h"
#include "platform/registry_store.h"
#include "platform/remove_tree.h"
#include "platform/share_lock.h"
#include "platform/shared_access.h"
#include "platform/tape_device_map.h"
#include "platform/unique_fd.h"
#include "platform/vault_folder.h"

namespace platform {
namespace {

constexpr char kValueMagic[4] = {'V', 'R', 'G', '1'};
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

struct RootName {
  std::uintptr_t value;
  const char* name;
  const char* abbreviation;
};
const RootName kRoots[] = {
    {0x80000000u, "HKEY_CLASSES_ROOT", "HKCR"},
    {0x80000001u, "HKEY_CURRENT_USER", "HKCU"},
    {0x80000002u, "HKEY_LOCAL_MACHINE", "HKLM"},
    {0x80000003u, "HKEY_USERS", "HKU"},
};

struct KeyRef {
  std::string store;  // the store's directory ($VAULT_ROOT/registry)
  std::string dir;    // POSIX directory of the key
  std::string path;   // full Windows name, for messages and saved files
  REGSAM access = 0;
};

// --- names ---

using platform::equal_nocase;

std::string lower_text(const std::string& text) { return platform::fold_case(text); }

// Directory entry for a name: '%' and a leading '@' or '.' are escaped, so
// values ("@..."), temporary files (".tmp...") and keys never collide.
std::string encode(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' || (i == 0 && (c == '@' || c == '.'))) {
      static const char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 15];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// "%00" stays as it is: a name never holds a zero byte (the encoder makes
// no such entry; one made by hand would enumerate as a cut name).
std::string decode(const std::string& entry) {
  std::string out;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '%' && i + 2 < entry.size() && std::isxdigit(static_cast<unsigned char>(entry[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(entry[i + 2])) && entry.compare(i + 1, 2, "00") != 0) {
      out += static_cast<char>(std::stoi(entry.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += entry[i];
    }
  }
  return out;
}

bool valid_key_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxKeyName &&
         name.find('/') == std::string::npos;
}

bool valid_value_name(const std::string& name) {
  return name.size() <= kMaxValueName && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name != "." && name != "..";
}

// Splits a subkey path at backslashes (empty pieces from doubled or
// trailing backslashes are skipped).
LONG split_sub_key(const char* sub_key, std::vector<std::string>& parts) {
  if (!sub_key) return ERROR_SUCCESS;
  std::string text = sub_key;
  if (!text.empty() && text[0] == '\\') return ERROR_BAD_PATHNAME;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\\', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty()) {
      if (!valid_key_name(part)) return ERROR_INVALID_NAME;
      parts.push_back(part);
    }
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

LONG from_errno(int err) {
  if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
  if (err == ELOOP) return ERROR_ACCESS_DENIED;  // a link in the store, named by registry_refusal
  return static_cast<LONG>(win_error_from_errno(err, ErrnoContext::Directory));
}

// What a key whose listing failed (errno) answers: deleted where its
// folder is gone, else the error, never a key without entries.
LONG listing_failed() { return errno == ENOENT ? ERROR_KEY_DELETED : from_errno(errno); }

// --- store ---

// Every key folder and value file is opened from the store's descriptor
// (registry_store.h), no link followed: a path names a folder of the store
// only to say which one.

// What a key folder that could not be opened answers.
LONG missing_key(int error) { return error == ENOENT || error == ENOTDIR ? ERROR_KEY_DELETED : from_errno(error); }

// 0 where `dir` is a key folder now, else the errno that says why not.
int key_folder_error(const std::string& dir) {
  const UniqueFd folder(open_in_store(dir, O_PATH | O_DIRECTORY));
  return folder.get() >= 0 ? 0 : errno;
}

struct Entry {
  std::string file;  // entry in the key directory
  std::string name;  // decoded name
};

// Subkeys (directories) or values ("@" files) of a key directory, sorted;
// false with errno set where the key cannot be listed to its end (a key
// whose listing fails is never one without subkeys or values).
bool list_entries(const std::string& dir, bool values, std::vector<Entry>& out) {
  const UniqueFd folder(open_in_store(dir, O_RDONLY | O_DIRECTORY));
  if (folder.get() < 0) return false;
  FolderListing listing(folder.get());
  while (const dirent* e = listing.next()) {
    const char* n = e->d_name;
    if (n[0] == '.') continue;
    bool is_value = n[0] == '@';
    if (is_value != values) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(listing.fd(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return false;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != (values ? DT_REG : DT_DIR)) continue;
    out.push_back(Entry{n, decode(values ? n + 1 : n)});
  }
  if (listing.error() != 0) {
    errno = listing.error();
    return false;
  }
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return lower_text(a.name) < lower_text(b.name); });
  return true;
}

// Whether `file` of the key folder open as `folder` is a value (a plain
// file) or a subkey (a folder), never a link; `seen` gets its stat.
bool is_entry(int folder, const std::string& file, bool value, struct stat* seen = nullptr) {
  struct stat st;
  if (!seen) seen = &st;
  return ::fstatat(folder, file.c_str(), seen, AT_SYMLINK_NOFOLLOW) == 0 &&
         (value ? S_ISREG(seen->st_mode) : S_ISDIR(seen->st_mode));
}

// What an entry of a key directory is found by: its decoded name folded,
// values set apart from subkeys by a zero byte no name holds.
std::string entry_key(const std::string& entry) {
  if (entry.empty() || entry[0] == '.') return std::string();  // temporary files
  if (entry[0] == '@') return std::string(1, '\0') + lower_text(decode(entry.substr(1)));
  return lower_text(decode(entry));
}

FolderIndexes& entry_index() {
  static auto* indexes = new FolderIndexes(entry_key);  // outlives static destructors
  return *indexes;
}

// The entry of `name` in the key folder `dir`, open as `folder`: as written
// first, then by its folded name from the key directory's index, which is
// read again only after a change made from outside this process. The index
// only names; what it names is looked at from `folder`. False where there
// is none (errno 0) or where the folder could not be read (errno set: see
// unlisted()).
bool find_entry(int folder, const std::string& dir, const std::string& name, bool value, std::string& file,
                struct stat* seen = nullptr) {
  std::string exact = (value ? "@" : "") + encode(name);
  if (is_entry(folder, exact, value, seen)) {
    file = exact;
    return true;
  }
  std::string key = (value ? std::string(1, '\0') : std::string()) + lower_text(name);
  bool matched = false;
  int failed = 0;
  if (!entry_index().answer(dir, key, matched, file)) matched = entry_index().find(dir, key, file, &failed);
  if (matched && is_entry(folder, file, value, seen)) return true;
  errno = failed;
  return false;
}

// After find_entry answered false: the errno of a listing that failed,
// where the name may be there under another case, else 0 (a folder gone
// holds nothing).
int unlisted() { return errno == ENOENT ? 0 : errno; }

bool same_file(int a, int b) {
  struct stat one, other;
  return ::fstat(a, &one) == 0 && ::fstat(b, &other) == 0 && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Holds the writers' lock of a key directory; what is changed in it is
// changed from its descriptor. Any account that may open the folder can
// take its flock: past held_lock_wait() the change fails (ETIMEDOUT), and
// registry_refusal names the holder.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : fd_(open_in_store(dir, O_RDONLY | O_DIRECTORY)), error_(errno) {
    if (fd_ < 0) return;
    const std::chrono::milliseconds wait = held_lock_wait();
    error_ = flock_within(fd_, LOCK_EX, wait);
    if (error_ == 0) return;
    if (error_ == ETIMEDOUT) set_registry_refusal(held_too_long_text("the lock of the key folder " + dir, fd_, wait));
    ::close(fd_);
    fd_ = -1;
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Why it could not be opened or locked.
  int error() const { return error_; }
  // Whether `dir` is still the directory locked: a delete may have taken it
  // away while we waited.
  bool holds(const std::string& dir) const {
    const UniqueFd named(open_in_store(dir, O_PATH | O_DIRECTORY));
    return fd_ >= 0 && named.get() >= 0 && same_file(fd_, named.get());
  }

 private:
  int fd_;
  int error_;
};

std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct StoredValue {
  DWORD type = REG_NONE;
  std::string data;
};

// Cache of value files that have not changed lately: a replaced value is a
// new file, so its identity or times differ from the cached ones.
struct CachedValue {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  struct timespec ctime;
  std::shared_ptr<const StoredValue> value;
};

std::mutex g_cache_mutex;
std::unordered_map<std::string, CachedValue>& value_cache() {
  static auto* instance = new std::unordered_map<std::string, CachedValue>;
  return *instance;
}
// A key found: its directory and its names as stored, trusted without
// looking while the store is the one walked to, its generation (which
// every key made or deleted through these calls raises) and the drop epoch
// stay the same and the trust interval has not passed.
struct CachedKey {
  std::string dir;
  std::string display;
  std::uint64_t walk;  // to the store that held it
  std::shared_ptr<RegistryGeneration> generation;
  std::uint64_t number;
  unsigned epoch;
  std::int64_t checked_ms;
};
// base dir + lower-case subkey -> the key
std::unordered_map<std::string, CachedKey>& key_cache() {
  static auto* instance = new std::unordered_map<std::string, CachedKey>;
  return *instance;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file changed within the file system's time granularity of now could
// change again without its times moving; such files are not cached.
bool recently_changed(const struct stat& st) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long age_ms = (static_cast<long long>(now.tv_sec) - st.st_ctim.tv_sec) * 1000 +
                     (now.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
  return age_ms < 100;
}

// The value in `file` of the key folder `dir`, open as `folder`; `seen`,
// where given, is the file's stat just taken.
LONG read_value_file(int folder, const std::string& dir, const std::string& file, const struct stat* seen,
                     std::shared_ptr<const StoredValue>& out) {
  const std::string path = dir + "/" + file;  // what the cache knows it by
  struct stat st;
  if (seen) {
    st = *seen;
  } else if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return from_errno(errno);
  }
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = value_cache().find(path);
    if (it != value_cache().end()) {
      const CachedValue& c = it->second;
      if (c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size && same_time(c.mtime, st.st_mtim) &&
          same_time(c.ctime, st.st_ctim)) {
        out = c.value;
        return ERROR_SUCCESS;
      }
    }
  }
  // Neither a link nor a FIFO put at its name is followed or waited on.
  int fd = ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) set_registry_refusal(path + " is a symbolic link: the registry follows no link in its store");
    return from_errno(error);
  }
  struct stat opened;
  std::string content;
  int read_error = 0;
  if (::fstat(fd, &opened) != 0) read_error = errno;
  if (read_error == 0 && !S_ISREG(opened.st_mode)) read_error = ENOENT;
  if (read_error == 0) {
    content.resize(static_cast<std::size_t>(opened.st_size));
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = io::read(fd, &content[done], content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    content.resize(done);
  }
  ::close(fd);
  // A value that could not be read is not a corrupt one.
  if (read_error != 0) return from_errno(read_error);
  if (content.size() < kHeaderSize || std::memcmp(content.data(), kValueMagic, 4) != 0) return ERROR_REGISTRY_CORRUPT;
  std::uint32_t length = coding::get_le32(&content[8]);
  if (length != content.size() - kHeaderSize) return ERROR_REGISTRY_CORRUPT;
  auto value = std::make_shared<StoredValue>();
  value->type = coding::get_le32(&content[4]);
  value->data = content.substr(kHeaderSize);
  if (crc_of(value->data) != coding::get_le32(&content[12])) return ERROR_REGISTRY_CORRUPT;
  out = value;
  if (!recently_changed(opened)) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    value_cache()[path] = CachedValue{opened.st_dev, opened.st_ino, opened.st_size, opened.st_mtim, opened.st_ctim, out};
  }
  return ERROR_SUCCESS;
}

// Raised by registry_drop_cache: what handles remember from before is not trusted.
std::atomic<unsigned> g_drop_epoch{0};

// After a change through these calls, once it is in place.
void changed(const std::string& store) {
  if (auto generation = RegistryGeneration::of(store)) generation->bump();
}

// What queries through one key handle found (a value or its absence),
// trusted without looking at the files while the store's generation and the
// drop epoch stay the same and the trust interval has not passed. Settings
// are read through held handles on hot paths, so this is their fast path.
class ReadCache {
 public:
  struct Stamp {
    std::shared_ptr<RegistryGeneration> generation;
    std::uint64_t number;
    unsigned epoch;
    std::int64_t taken_ms;
  };

  bool recall(std::string_view name, LONG& rc, std::shared_ptr<const StoredValue>& value) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!generation_) return false;
    auto it = values_.find(name);
    if (it == values_.end()) return false;
    const Remembered& r = it->second;
    if (r.generation != generation_->current() || r.epoch != g_drop_epoch.load(std::memory_order_relaxed) ||
        RegistryGeneration::now_ms() - r.checked_ms >= RegistryGeneration::trust_ms()) {
      return false;
    }
    rc = r.rc;
    value = r.value;
    return true;
  }

  // Taken before looking at the files: a change that lands while we look
  // raises the generation after it, so what we found is not trusted.
  static Stamp stamp(const std::string& store) {
    Stamp s{RegistryGeneration::of(store), 0, g_drop_epoch.load(std::memory_order_relaxed),
            RegistryGeneration::now_ms()};
    if (s.generation) s.number = s.generation->current();
    return s;
  }

  void remember(const std::string& name, const Stamp& stamp, LONG rc,
                const std::shared_ptr<const StoredValue>& value) {
    if (!stamp.generation || (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)) return;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Numbers of another generation file (the store made again) mean nothing here.
    if (generation_ != stamp.generation) values_.clear();
    generation_ = stamp.generation;
    if (values_.size() >= kMaxValues && values_.count(name) == 0) values_.clear();
    values_[name] = Remembered{stamp.number, stamp.epoch, stamp.taken_ms, rc, value};
  }

 private:
  static constexpr std::size_t kMaxValues = 256;
  struct Remembered {
    std::uint64_t generation;
    unsigned epoch;
    std::int64_t checked_ms;
    LONG rc;
    std::shared_ptr<const StoredValue> value;
  };

  std::shared_mutex mutex_;
  std::shared_ptr<RegistryGeneration> generation_;
  // By the name as asked for; found without copying it (names of settings
  // are often too long to be copied without an allocation).
  std::map<std::string, Remembered, std::less<>> values_;
};

class KeyObject : public HandleObject {
 public:
  explicit KeyObject(const KeyRef& ref) : store(ref.store), dir(ref.dir), path(ref.path), access(ref.access) {}
  const std::string store;
  const std::string dir;
  const std::string path;
  const REGSAM access;
  ReadCache cache;
};

// Removes the key folder `name` of the folder open as `parent` with
// everything in it, no link followed (one is removed as a link).
bool remove_key_folder(int parent, const std::string& name) { return remove_tree(parent, name) == 0; }

// Temporaries (and deleted keys) of writers that died before they cleaned up
// are removed, once per key and process, when a writer takes the key (open
// as `folder`): only what is this process's account's, and a link as a
// link, so that nothing another account put there leads the sweep
// elsewhere. Nothing is removed from a listing that failed.
void sweep_dead_writers(const std::string& dir, int folder) {
  static std::mutex mutex;
  static auto* swept = new std::unordered_map<std::string, bool>;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!swept->emplace(dir, true).second) return;
  }
  FolderListing listing(folder);
  std::vector<std::string> dead;
  while (const dirent* e = listing.next()) {
    if (left_by_dead_writer(e->d_name)) dead.push_back(e->d_name);
  }
  if (listing.error() != 0) {  // nothing is removed from a listing cut short
    std::lock_guard<std::mutex> lock(mutex);
    swept->erase(dir);  // tried again by the next writer
    return;
  }
  for (const std::string& name : dead) remove_own_leftover(folder, name.c_str(), true);
}

// Takes the key directory `dir` out of the store as one step: under its
// parent's lock and its own (which writers hold), it is renamed to a hidden
// name and only then emptied. Readers and writers see the whole key or none
// of it; a delete that fails leaves it whole.
LONG detach_key(const KeyRef& ref, bool leaf_only) {
  const std::string& dir = ref.dir;
  const std::string::size_type slash = dir.find_last_of('/');
  const std::string parent = dir.substr(0, slash);
  const std::string name = dir.substr(slash + 1);
  DirLock parent_lock(parent);
  DirLock lock(dir);
  if (!parent_lock.ok()) return missing_key(parent_lock.error());
  if (!lock.ok()) return missing_key(lock.error());
  if (!lock.holds(dir)) return ERROR_KEY_DELETED;
  if (leaf_only) {
    std::vector<Entry> children;
    if (!list_entries(dir, false, children)) return listing_failed();
    if (!children.empty()) return ERROR_ACCESS_DENIED;
  }
  const std::string doomed = temporary_beside(name);
  if (io::rename_at(parent_lock.fd(), name.c_str(), parent_lock.fd(), doomed.c_str()) != 0) return from_errno(errno);
  changed(ref.store);
  const bool durable = io::fsync(parent_lock.fd()) == 0;
  const int err = errno;
  remove_key_folder(parent_lock.fd(), doomed);  // what stays is swept once this process is gone
  return durable ? ERROR_SUCCESS : from_errno(err);
}

// Replaces (or creates) value `name` of the key in `dir` atomically.
LONG write_value(const KeyRef& ref, const std::string& name, DWORD type, const std::string& data) {
  const std::string& dir = ref.dir;
  DirLock lock(dir);
  if (!lock.ok()) return missing_key(lock.error());
  if (!lock.holds(dir)) return ERROR_KEY_DELETED;
  sweep_dead_writers(dir, lock.fd());
  std::string file;
  if (!find_entry(lock.fd(), dir, name, true, file)) {
    if (const int err = unlisted()) return from_errno(err);
    file = "@" + encode(name);
  }
  std::string content(kValueMagic, 4);
  coding::append_le32(content, type);
  coding::append_le32(content, static_cast<std::uint32_t>(data.size()));
  coding::append_le32(content, crc_of(data));
  content += data;

  FolderIndexes::Change change(entry_index(), dir, file);  // the index follows our own write
  if (!replace_file_in(lock.fd(), file, content)) return errno == ENOENT ? ERROR_KEY_DELETED : from_errno(errno);
  change.added();
  changed(ref.store);
  return ERROR_SUCCESS;
}

// --- handles ---

std::string registry_root_dir() { return vault_root() + "/registry"; }

const RootName* root_of(HKEY key) {
  for (const RootName& r : kRoots) {
    if (reinterpret_cast<HKEY>(r.value) == key) return &r;
  }
  return nullptr;
}

// The store and the folder of its root key `name`, made where missing (a
// link at its name is left for the calls to refuse): looked at once per
// trust interval and walk to the store (`walk`, 0 where not known).
void make_root_folder(const std::string& store, const char* name, std::uint64_t walk) {
  static std::mutex mutex;
  // folder -> the walk and the time it was looked at in
  static auto* checked = new std::unordered_map<std::string, std::pair<std::uint64_t, std::int64_t>>;
  const std::string dir = store + "/" + name;
  const std::int64_t now = RegistryGeneration::now_ms();
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = checked->find(dir);
    if (walk != 0 && it != checked->end() && it->second.first == walk &&
        now - it->second.second < RegistryGeneration::trust_ms())
      return;
  }
  const std::shared_ptr<const UniqueFd> folder = registry_store_folder(store, true, &walk);
  if (!folder) return;
  struct stat st;
  if (::fstatat(folder->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    make_folder_in(folder->get(), name, 0770);
  std::lock_guard<std::mutex> lock(mutex);
  (*checked)[dir] = {walk, now};
}

LONG resolve_base(HKEY key, KeyRef& out) {
  if (const RootName* root = root_of(key)) {
    out.store = registry_root_dir();
    out.dir = out.store + "/" + root->name;
    out.path = root->name;
    out.access = KEY_ALL_ACCESS;
    make_root_folder(out.store, root->name, registry_store_walk(out.store));
    return ERROR_SUCCESS;
  }
  auto object = std::dynamic_pointer_cast<KeyObject>(find_handle(key));
  if (!object) return ERROR_INVALID_HANDLE;
  out.store = object->store;
  out.dir = object->dir;
  out.path = object->path;
  out.access = object->access;
  return ERROR_SUCCESS;
}

// One walk of `parts` below `base` for walk; `swapped` where a name was not
// found in a folder that no longer stands at its name (a load swapped
// another in while we looked), to be walked again.
LONG walk_names(const KeyRef& base, const std::vector<std::string>& parts, bool create, bool* created, std::string& dir,
                std::string& display, bool& swapped) {
  display.clear();
  dir = base.dir;
  UniqueFd folder(open_in_store(dir, O_PATH | O_DIRECTORY));
  if (folder.get() < 0) return missing_key(errno);
  for (const std::string& part : parts) {
    if (&part != &parts.front()) {
      folder.reset(open_in_store(dir, O_PATH | O_DIRECTORY));
      swapped = folder.get() < 0 && errno == ENOENT;
      if (folder.get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : from_errno(errno);
    }
    std::string file;
    if (!find_entry(folder.get(), dir, part, false, file)) {
      if (const int err = unlisted()) return from_errno(err);
      if (!create) {
        const UniqueFd named(open_in_store(dir, O_PATH | O_DIRECTORY));
        swapped = named.get() >= 0 && !same_file(named.get(), folder.get());
        return ERROR_FILE_NOT_FOUND;
      }
      DirLock lock(dir);
      if (!lock.ok()) return from_errno(lock.error());
      if (!find_entry(lock.fd(), dir, part, false, file)) {  // another writer may have made it meanwhile
        if (const int err = unlisted()) return from_errno(err);
        file = encode(part);
        FolderIndexes::Change change(entry_index(), dir, file);
        if (make_folder_in(lock.fd(), file.c_str(), 0770) != 0 && errno != EEXIST) return from_errno(errno);
        change.added();
        if (io::fsync(lock.fd()) != 0) return from_errno(errno);
        changed(base.store);
        if (created && &part == &parts.back()) *created = true;
      }
    }
    dir += "/" + file;
    display += "\\" + decode(file);
  }
  return ERROR_SUCCESS;
}

// Walks `parts` below `base`; with `create`, makes missing keys.
LONG walk(const KeyRef& base, const std::vector<std::string>& parts, bool create, KeyRef& out, bool* created) {
  if (created) *created = false;
  out = base;
  if (parts.empty()) {
    const int error = key_folder_error(base.dir);
    return error == 0 ? ERROR_SUCCESS : missing_key(error);
  }
  std::string cache_key = base.dir;
  for (const std::string& p : parts) cache_key += "\\" + lower_text(p);
  const ReadCache::Stamp stamp = ReadCache::stamp(base.store);  // before looking
  // The store as its path names it now: one made again or moved away is
  // walked to again, and nothing found in the one before is trusted.
  std::uint64_t walked = 0;
  registry_store_folder(base.store, false, &walked);
  if (base.path.find('\\') == std::string::npos) make_root_folder(base.store, base.path.c_str(), walked);
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = key_cache().find(cache_key);
    if (it != key_cache().end()) {
      CachedKey& known = it->second;
      const bool trusted = walked != 0 && known.walk == walked && known.generation &&
                           known.generation == stamp.generation && known.number == stamp.number &&
                           known.epoch == stamp.epoch &&
                           stamp.taken_ms - known.checked_ms < RegistryGeneration::trust_ms();
      if (trusted || key_folder_error(known.dir) == 0) {
        if (!trusted)
          known =
              CachedKey{known.dir, known.display, walked, stamp.generation, stamp.number, stamp.epoch, stamp.taken_ms};
        out.dir = known.dir;
        out.path = base.path + known.display;
        return ERROR_SUCCESS;
      }
    }
  }
  std::string display;  // with the names' stored case
  std::string dir;
  for (int round = 0;; ++round) {
    bool swapped = false;
    const LONG rc = walk_names(base, parts, create, created, dir, display, swapped);
    if (!swapped || round >= 8) {
      if (rc != ERROR_SUCCESS) return rc;
      break;
    }
  }
  out.dir = dir;
  out.path = base.path + display;
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  key_cache()[cache_key] = CachedKey{dir, display, walked, stamp.generation, stamp.number, stamp.epoch, stamp.taken_ms};
  return ERROR_SUCCESS;
}

// The key a handle stands for and the names of `sub_key` below it.
LONG base_and_parts(HKEY key, const char* sub_key, KeyRef& base, std::vector<std::string>& parts) {
  LONG rc = resolve_base(key, base);
  return rc != ERROR_SUCCESS ? rc : split_sub_key(sub_key, parts);
}

LONG open_ref(HKEY key, const char* sub_key, bool create, KeyRef& out, bool* created) {
  KeyRef base;
  std::vector<std::string> parts;
  LONG rc = base_and_parts(key, sub_key, base, parts);
  return rc != ERROR_SUCCESS ? rc : walk(base, parts, create, out, created);
}

LONG copy_out(const std::string& data, BYTE* buffer, DWORD* size) {
  if (!size) return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(data.size());
  if (buffer && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (buffer) std::memcpy(buffer, data.data(), data.size());
  *size = needed;
  return ERROR_SUCCESS;
}

LONG copy_name(const std::string& name, char* buffer, DWORD* length) {
  if (!buffer || !length) return ERROR_INVALID_PARAMETER;
  if (*length < name.size() + 1) {
    *length = static_cast<DWORD>(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Where a value was not found in the key folder open as `folder`: the
// key was deleted meanwhile, or it has no such value.
LONG absent_value(int folder) {
  struct stat st;
  return ::fstat(folder, &st) == 0 && st.st_nlink == 0 ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
}

LONG read_named_value(const std::string& dir, const std::string& name, std::shared_ptr<const StoredValue>& value) {
  if (!valid_value_name(name)) return ERROR_INVALID_NAME;
  for (int round = 0;; ++round) {
    const UniqueFd folder(open_in_store(dir, O_PATH | O_DIRECTORY));
    if (folder.get() < 0) return missing_key(errno);
    std::string file;
    struct stat seen;
    const bool found = find_entry(folder.get(), dir, name, true, file, &seen);
    if (const int err = found ? 0 : unlisted()) return from_errno(err);
    const LONG rc = found ? read_value_file(folder.get(), dir, file, &seen, value) : ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_FILE_NOT_FOUND || round >= 8) return rc;
    // A load may have swapped another folder in at the key's name while we
    // looked: the value is looked for in the one named now.
    const UniqueFd named(open_in_store(dir, O_PATH | O_DIRECTORY));
    if (named.get() < 0) return missing_key(errno);
    if (same_file(named.get(), folder.get())) return rc;
  }
}

// The value in `file` of the key folder `dir`.
LONG read_entry_value(const std::string& dir, const std::string& file, std::shared_ptr<const StoredValue>& value) {
  const UniqueFd folder(open_in_store(dir, O_PATH | O_DIRECTORY));
  return folder.get() < 0 ? missing_key(errno) : read_value_file(folder.get(), dir, file, nullptr, value);
}

// Whether this process may change the key folder `dir` (the account's
// rights, as access(2) judges them).
bool writable_key(const std::string& dir) {
  const UniqueFd folder(open_in_store(dir, O_PATH | O_DIRECTORY));
  return folder.get() >= 0 && ::faccessat(folder.get(), ".", W_OK, 0) == 0;
}

// A value through a key handle: what the handle remembers when it may be
// trusted, else what the files hold now.
LONG query_value(HKEY key, const char* value_name, std::shared_ptr<const StoredValue>& value) {
  const std::string_view asked = value_name ? value_name : "";
  std::shared_ptr<KeyObject> object;
  if (!root_of(key)) {
    object = std::dynamic_pointer_cast<KeyObject>(find_handle(key));
    if (!object) return ERROR_INVALID_HANDLE;
  }
  if (!object) {
    KeyRef ref;
    LONG rc = resolve_base(key, ref);
    return rc == ERROR_SUCCESS ? read_named_value(ref.dir, std::string(asked), value) : rc;
  }
  if (!(object->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  LONG rc;
  if (object->cache.recall(asked, rc, value)) return rc;
  const std::string name(asked);
  const ReadCache::Stamp stamp = ReadCache::stamp(object->store);
  rc = read_named_value(object->dir, name, value);
  object->cache.remember(name, stamp, rc, value);
  return rc;
}

FILETIME filetime_of(const std::string& dir) {
  const UniqueFd folder(open_in_store(dir, O_PATH | O_DIRECTORY));
  struct stat st;
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return FILETIME{0, 0};
  ULONGLONG t = kFileTimeUnixEpoch + static_cast<ULONGLONG>(st.st_mtim.tv_sec) * 10000000ULL +
                static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100;
  return u64_to_filetime(t);
}

}  // namespace

LONG replace_key_tree(HKEY key, const char* sub_key, const std::function<LONG(HKEY fresh)>& build) {
  KeyRef base;
  std::vector<std::string> parts;
  LONG rc = base_and_parts(key, sub_key, base, parts);
  if (rc != ERROR_SUCCESS) return rc;
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  const std::string last = parts.back();
  parts.pop_back();
  KeyRef parent;
  rc = walk(base, parts, true, parent, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  const UniqueFd parent_folder(open_in_store(parent.dir, O_PATH | O_DIRECTORY));
  if (parent_folder.get() < 0) return missing_key(errno);
  sweep_dead_writers(parent.dir, parent_folder.get());  // loads killed on the way
  // Hidden from readers, and named after this process so a kill leaves nothing for good.
  const std::string staging_name = temporary_beside(encode(last));
  KeyRef staging = parent;
  staging.dir = parent.dir + "/" + staging_name;
  staging.path = parent.path + "\\" + last;
  staging.access = KEY_ALL_ACCESS;
  if (make_folder_in(parent_folder.get(), staging_name.c_str(), 0770) != 0) return from_errno(errno);
  HKEY fresh = static_cast<HKEY>(insert_handle(std::make_shared<KeyObject>(staging)));
  rc = build(fresh);
  remove_handle(fresh);
  if (rc != ERROR_SUCCESS) {
    remove_key_folder(parent_folder.get(), staging_name);
    return rc;
  }
  DirLock parent_lock(parent.dir);
  if (!parent_lock.ok() && parent_lock.error() == ETIMEDOUT) {
    remove_key_folder(parent_folder.get(), staging_name);
    return from_errno(ETIMEDOUT);
  }
  if (!parent_lock.holds(parent.dir) || !same_file(parent_lock.fd(), parent_folder.get())) {
    remove_key_folder(parent_folder.get(), staging_name);
    return ERROR_KEY_DELETED;
  }
  const int at = parent_lock.fd();
  std::string file;
  const bool existed = find_entry(at, parent.dir, last, false, file);
  if (const int err = existed ? 0 : unlisted()) {
    remove_key_folder(at, staging_name);
    return from_errno(err);
  }
  const std::string target = existed ? file : encode(last);
  if (existed) {
    DirLock old(parent.dir + "/" + target);  // the old key's writers finish first
    // One step for readers: the two names swap their directories.
    if (!old.ok() && old.error() == ETIMEDOUT) {
      rc = from_errno(ETIMEDOUT);
    } else if (::renameat2(at, staging_name.c_str(), at, target.c_str(), RENAME_EXCHANGE) != 0) {
      rc = from_errno(errno);
    }
  } else if (io::rename_at(at, staging_name.c_str(), at, target.c_str()) != 0) {
    rc = from_errno(errno);
  }
  if (rc == ERROR_SUCCESS) {
    changed(parent.store);
    if (io::fsync(at) != 0) rc = from_errno(errno);
  }
  remove_key_folder(at, staging_name);  // the old subtree, or the new one that could not be put in place
  return rc;
}

std::string registry_key_path(HKEY key) {
  KeyRef ref;
  return resolve_base(key, ref) == ERROR_SUCCESS ? ref.path : std::string();
}

LONG registry_value_file(HKEY key, const char* value_name, std::string& path) {
  KeyRef ref;
  const LONG rc = resolve_base(key, ref);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string name = value_name ? value_name : "";
  if (!valid_value_name(name)) return ERROR_INVALID_NAME;
  const UniqueFd folder(open_in_store(ref.dir, O_PATH | O_DIRECTORY));
  if (folder.get() < 0) return missing_key(errno);
  std::string file;
  if (!find_entry(folder.get(), ref.dir, name, true, file)) {
    if (const int err = unlisted()) return from_errno(err);
    return absent_value(folder.get());
  }
  path = ref.dir + "/" + file;
  return ERROR_SUCCESS;
}

HKEY registry_root(const std::string& name) {
  for (const RootName& r : kRoots) {
    if (equal_nocase(name, r.name) || equal_nocase(name, r.abbreviation)) return reinterpret_cast<HKEY>(r.value);
  }
  return nullptr;
}

void registry_set_trust_interval(std::chrono::milliseconds interval) {
  RegistryGeneration::set_trust_ms(static_cast<std::int64_t>(interval.count()));
}

RegistryReadMark::RegistryReadMark()
    : generation_(RegistryGeneration::of(registry_root_dir())),
      epoch_(g_drop_epoch.load(std::memory_order_relaxed)),
      taken_ms_(RegistryGeneration::now_ms()) {
  if (generation_) number_ = generation_->current();
}

bool RegistryReadMark::holds() const {
  return generation_ && generation_->current() == number_ && g_drop_epoch.load(std::memory_order_relaxed) == epoch_ &&
         RegistryGeneration::now_ms() - taken_ms_ < RegistryGeneration::trust_ms();
}

void registry_drop_cache() {
  g_drop_epoch.fetch_add(1);
  registry_forget_stores();
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  value_cache().clear();
  key_cache().clear();
}

}  // namespace platform

using platform::KeyObject;
using platform::KeyRef;

namespace {

// HKLM "HARDWARE" is the machine's view of its devices: built from what is
// found when it is opened, never written by callers.
LONG guard_hardware_view(HKEY key, const char* sub_key, bool writing) {
  KeyRef base;
  std::vector<std::string> parts;
  if (platform::base_and_parts(key, sub_key, base, parts) != ERROR_SUCCESS) return ERROR_SUCCESS;
  std::string path = base.path;
  for (const std::string& part : parts) path += "\\" + part;
  path = platform::fold_case(path);
  const std::string view = "hkey_local_machine\\hardware";
  if (path.compare(0, view.size(), view) != 0 || (path.size() > view.size() && path[view.size()] != '\\')) {
    return ERROR_SUCCESS;
  }
  if (writing) return platform::building_tape_device_map() ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  if (key == HKEY_LOCAL_MACHINE) platform::refresh_tape_device_map();
  return ERROR_SUCCESS;
}

LONG open_key(HKEY key, const char* sub_key, REGSAM desired, bool create, PHKEY result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const LONG guarded = guard_hardware_view(key, sub_key, create || (desired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)));
  if (guarded != ERROR_SUCCESS) return guarded;
  KeyRef ref;
  bool created = false;
  LONG rc = platform::open_ref(key, sub_key, create, ref, &created);
  if (rc != ERROR_SUCCESS) return rc;
  // Asking for write access to a key the account may not write fails here, as on Windows.
  if ((desired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) && !platform::writable_key(ref.dir)) {
    return ERROR_ACCESS_DENIED;
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  ref.access = desired;
  *result = static_cast<HKEY>(platform::insert_handle(std::make_shared<KeyObject>(ref)));
  return ERROR_SUCCESS;
}

LONG key_for(HKEY key, REGSAM needed, KeyRef& ref) {
  LONG rc = platform::resolve_base(key, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if ((ref.access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD, REGSAM desired, PHKEY result) {
  return open_key(key, sub_key, desired, false, result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, const char* sub_key, DWORD, char*, DWORD, REGSAM desired, SECURITY_ATTRIBUTES*,
                     PHKEY result, DWORD* disposition) {
  return open_key(key, sub_key, desired, true, result, disposition);
}

LONG RegCloseKey(HKEY key) {
  if (platform::root_of(key)) return ERROR_SUCCESS;
  if (!std::dynamic_pointer_cast<KeyObject>(platform::find_handle(key))) return ERROR_INVALID_HANDLE;
  platform::remove_handle(key);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* value_name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const platform::StoredValue> value;
  LONG rc = platform::query_value(key, value_name, value);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = value->type;
  return platform::copy_out(value->data, data, size);
}

LONG RegSetValueExA(HKEY key, const char* value_name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size != 0) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG rc = key_for(key, KEY_SET_VALUE, ref);
  if (rc != ERROR_SUCCESS) return rc;
  std::string name = value_name ? value_name : "";
  if (!platform::valid_value_name(name)) return ERROR_INVALID_NAME;
  return platform::write_value(ref, name, type, std::string(reinterpret_cast<const char*>(data), size));
}

LONG RegDeleteValueA(HKEY key, const char* value_name) {
  KeyRef ref;
  LONG rc = key_for(key, KEY_SET_VALUE, ref);
  if (rc != ERROR_SUCCESS) return rc;
  std::string name = value_name ? value_name : "";
  if (!platform::valid_value_name(name)) return ERROR_INVALID_NAME;
  platform::DirLock lock(ref.dir);
  if (!lock.ok()) return platform::missing_key(lock.error());
  std::string file;
  if (!platform::find_entry(lock.fd(), ref.dir, name, true, file)) {
    if (const int err = platform::unlisted()) return platform::from_errno(err);
    return ERROR_FILE_NOT_FOUND;
  }
  platform::FolderIndexes::Change change(platform::entry_index(), ref.dir, file);
  if (platform::io::unlink_at(lock.fd(), file.c_str(), 0) != 0) return platform::from_errno(errno);
  change.removed();
  platform::changed(ref.store);  // gone from view, durable or not
  if (platform::io::fsync(lock.fd()) != 0) return platform::from_errno(errno);
  return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY key, const char* sub_key) {
  if (!sub_key || !*sub_key) return ERROR_BADKEY;  // a key cannot delete itself through this call
  if (guard_hardware_view(key, sub_key, true) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
  KeyRef ref;
  LONG rc = platform::open_ref(key, sub_key, false, ref, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  return platform::detach_key(ref, true);
}

LONG RegDeleteTreeA(HKEY key, const char* sub_key) {
  if (guard_hardware_view(key, sub_key, true) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
  KeyRef ref;
  LONG rc = platform::open_ref(key, sub_key, false, ref, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (sub_key && *sub_key) return platform::detach_key(ref, false);
  platform::DirLock lock(ref.dir);
  if (!lock.ok()) return platform::missing_key(lock.error());
  std::vector<platform::Entry> entries;
  std::vector<platform::Entry> values;
  if (!platform::list_entries(ref.dir, false, entries) || !platform::list_entries(ref.dir, true, values)) {
    return platform::listing_failed();
  }
  bool ok = true;
  for (const auto& e : entries) ok = platform::remove_key_folder(lock.fd(), e.file) && ok;
  for (const auto& e : values) ok = ::unlinkat(lock.fd(), e.file.c_str(), 0) == 0 && ok;
  platform::changed(ref.store);
  return ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_length, DWORD*, char* key_class,
                   DWORD* class_length, FILETIME* last_write_time) {
  KeyRef ref;
  LONG rc = key_for(key, KEY_ENUMERATE_SUB_KEYS, ref);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<platform::Entry> entries;
  if (!platform::list_entries(ref.dir, false, entries)) return platform::listing_failed();
  if (index >= entries.size()) return ERROR_NO_MORE_ITEMS;
  rc = platform::copy_name(entries[index].name, name, name_length);
  if (rc != ERROR_SUCCESS) return rc;
  if (key_class && class_length && *class_length > 0) key_class[0] = '\0';
  if (class_length) *class_length = 0;
  if (last_write_time) *last_write_time = platform::filetime_of(ref.dir + "/" + entries[index].file);
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, char* value_name, DWORD* value_name_length, DWORD*, DWORD* type,
                   BYTE* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG rc = key_for(key, KEY_QUERY_VALUE, ref);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<platform::Entry> entries;
  if (!platform::list_entries(ref.dir, true, entries)) return platform::listing_failed();
  if (index >= entries.size()) return ERROR_NO_MORE_ITEMS;
  std::shared_ptr<const platform::StoredValue> value;
  rc = platform::read_entry_value(ref.dir, entries[index].file, value);
  if (rc != ERROR_SUCCESS) return rc;
  rc = platform::copy_name(entries[index].name, value_name, value_name_length);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = value->type;
  return platform::copy_out(value->data, data, size);
}

LONG RegQueryInfoKeyA(HKEY key, char* key_class, DWORD* class_length, DWORD*, DWORD* sub_keys,
                      DWORD* max_sub_key_length, DWORD* max_class_length, DWORD* values,
                      DWORD* max_value_name_length, DWORD* max_value_length, DWORD* security_descriptor,
                      FILETIME* last_write_time) {
  KeyRef ref;
  LONG rc = platform::resolve_base(key, ref);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<platform::Entry> keys, vals;
  if (!platform::list_entries(ref.dir, false, keys) || !platform::list_entries(ref.dir, true, vals)) {
    return platform::listing_failed();
  }
  DWORD longest_key = 0, longest_name = 0, longest_data = 0;
  for (const auto& e : keys) longest_key = std::max(longest_key, static_cast<DWORD>(e.name.size()));
  const platform::UniqueFd folder(platform::open_in_store(ref.dir, O_PATH | O_DIRECTORY));
  for (const auto& e : vals) {
    longest_name = std::max(longest_name, static_cast<DWORD>(e.name.size()));
    std::shared_ptr<const platform::StoredValue> value;
    if (folder.get() >= 0 &&
        platform::read_value_file(folder.get(), ref.dir, e.file, nullptr, value) == ERROR_SUCCESS) {
      longest_data = std::max(longest_data, static_cast<DWORD>(value->data.size()));
    }
  }
  if (key_class && class_length && *class_length > 0) key_class[0] = '\0';
  if (class_length) *class_length = 0;
  if (sub_keys) *sub_keys = static_cast<DWORD>(keys.size());
  if (max_sub_key_length) *max_sub_key_length = longest_key;
  if (max_class_length) *max_class_length = 0;
  if (values) *values = static_cast<DWORD>(vals.size());
  if (max_value_name_length) *max_value_name_length = longest_name;
  if (max_value_length) *max_value_length = longest_data;
  if (security_descriptor) *security_descriptor = 0;
  if (last_write_time) *last_write_time = platform::filetime_of(ref.dir);
  return ERROR_SUCCESS;
}
