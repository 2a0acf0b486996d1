#include "platform/folder_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/fork_count.h"

namespace platform {
namespace {

// What a folder looked like: a create, delete or rename in it, or its
// replacement, changes one of these.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified = {};
  timespec changed = {};

  bool read(const std::string& dir) {
    struct stat st;
    if (io::stat_at(AT_FDCWD, dir.c_str(), &st, 0) != 0) return false;
    take(st);
    return true;
  }
  void take(const struct stat& st) {
    device = st.st_dev;
    inode = st.st_ino;
    modified = st.st_mtim;
    changed = st.st_ctim;
  }
  bool same_folder(const FolderStamp& o) const { return device == o.device && inode == o.inode; }
  bool operator==(const FolderStamp& o) const {
    return same_folder(o) && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
  bool operator!=(const FolderStamp& o) const { return !(*this == o); }
};

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// File times come from a coarse clock: a change made later in the same tick
// as a listing may leave the folder's times as they were.
std::int64_t clock_tick() {
  static const std::int64_t tick = [] {
    timespec res = {};
    ::clock_getres(CLOCK_REALTIME_COARSE, &res);
    return std::max<std::int64_t>(nanoseconds(res), 1000000);
  }();
  return tick;
}

// The changes of a folder the kernel reports to its index.
constexpr std::uint32_t kReportedChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t kReportRoom = 64 * 1024;
constexpr std::size_t kLargestReport = sizeof(inotify_event) + NAME_MAX + 1;

// Key -> entry for one folder. A watched index is trusted from its listing
// on, as every later change is reported to it. Another is trusted while the
// folder's stamp is the one recorded, once a listing was made well past the
// folder's last change or found the folder as our own last change left it.
struct FolderIndex {
  FolderStamp stamp;
  bool trusted = false;
  FolderStamp own_change;  // stamp right after our last change, if any
  bool has_own_change = false;
  std::unordered_map<std::string, std::string> entries;
  bool twins = false;                    // entries sharing a key, made by hand
  std::uint64_t generation = 0;          // counts listings and changes
  std::uint64_t departures = 0;          // reported removals and renames from or onto a name
  int watch = -1;                        // the kernel's watch of the folder, if any
  std::list<std::string>::iterator use;  // place in the order of use
};

// Bounds on what the indexes of one process hold: folders, and names in all
// of them (some hundred bytes each).
constexpr std::size_t kMaxIndexedFolders = 4096;
constexpr std::size_t kMaxIndexedEntries = 400000;

}  // namespace

struct FolderIndexes::State {
  KeyOf key_of;
  std::mutex mutex;  // guards what follows
  std::unordered_map<std::string, FolderIndex> indexes;
  std::list<std::string> by_use;                 // folders, the last used first
  int reports = -1;                              // the inotify descriptor, once had
  std::unordered_map<int, std::string> watched;  // watch -> folder
  unsigned forks = forks_so_far();               // a child's indexes and watches are its parent's
  std::vector<char> buffer;
  // What this process had of its parents' when it was forked.
  std::list<std::pair<std::unordered_map<std::string, FolderIndex>, std::list<std::string>>> parents;

  ~State() {
    if (reports >= 0) ::close(reports);
  }

  // At every entry: nothing of a parent's is used after a fork.
  void own() {
    const unsigned now = forks_so_far();
    if (now == forks) return;
    forks = now;
    if (reports >= 0) ::close(reports);  // the parent's watches stay its own
    reports = -1;
    // Set aside, not freed: that would copy every page they are on.
    parents.emplace_back(std::move(indexes), std::move(by_use));
    indexes.clear();
    by_use.clear();
    watched.clear();
  }

  // Applies the changes reported since the last call.
  void catch_up() {
    own();
    if (reports < 0) return;
    buffer.resize(kReportRoom);
    for (;;) {
      const ssize_t n = ::read(reports, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) lose_reports();
        return;
      }
      for (ssize_t at = 0; at < n;) {
        inotify_event report;
        std::memcpy(&report, buffer.data() + at, sizeof report);
        apply(report, buffer.data() + at + sizeof report);
        at += static_cast<ssize_t>(sizeof report + report.len);
      }
      if (static_cast<std::size_t>(n) + kLargestReport <= buffer.size()) return;  // read all there was
    }
  }

  // Reports went missing: every watched index is read again.
  void lose_reports() {
    for (auto& folder : indexes) {
      if (folder.second.watch >= 0) folder.second.trusted = false;
    }
  }

  void apply(const inotify_event& report, const char* name) {
    if (report.mask & IN_Q_OVERFLOW) return lose_reports();
    auto watch = watched.find(report.wd);
    if (watch == watched.end()) return;
    auto it = indexes.find(watch->second);
    if (it == indexes.end()) return;
    FolderIndex& index = it->second;
    if (report.mask & IN_IGNORED) {  // the folder is gone, or its file system
      watched.erase(watch);
      index.watch = -1;
      index.trusted = false;
      return;
    }
    if (report.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      index.trusted = false;
      return;
    }
    if (!report.len || !name[0]) return;
    std::string entry(name, ::strnlen(name, report.len));
    if (report.mask & (IN_DELETE | IN_MOVED_FROM)) remove(index, entry);
    if (report.mask & (IN_CREATE | IN_MOVED_TO)) add(index, std::move(entry));
    if (report.mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) ++index.departures;
    ++index.generation;
  }

  // Each report makes one: the name is moved in, not copied.
  void add(FolderIndex& index, std::string entry) {
    std::string key = key_of(entry);
    if (key.empty()) return;
    auto placed = index.entries.try_emplace(std::move(key));
    if (placed.second) {
      placed.first->second = std::move(entry);
    } else if (placed.first->second != entry) {
      index.twins = true;  // the first stays found
    }
  }

  void remove(FolderIndex& index, const std::string& entry) {
    auto found = index.entries.find(key_of(entry));
    if (found == index.entries.end() || found->second != entry) return;  // not the one found by its key
    if (index.twins) {
      index.trusted = false;  // another entry may have the key: read the folder
      return;
    }
    index.entries.erase(found);
  }

  // Asks the kernel to report the folder's changes to `index`.
  void watch(const std::string& dir, FolderIndex& index) {
    if (reports < 0) reports = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (reports < 0) return;  // none to be had: the folder's times tell
    const int watch = ::inotify_add_watch(reports, dir.c_str(), kReportedChanges);
    if (watch < 0) return;
    auto placed = watched.emplace(watch, dir);
    if (!placed.second && placed.first->second != dir) return;  // the folder by another path reports there
    index.watch = watch;
  }

  void unwatch(FolderIndex& index) {
    if (index.watch < 0) return;
    ::inotify_rm_watch(reports, index.watch);
    watched.erase(index.watch);
    index.watch = -1;
  }

  // Whether `dir` still names the folder `index` watches. When it names
  // another, that one is watched from now on, and read again before trusted.
  bool watches_path(const std::string& dir, FolderIndex& index) {
    const int watch = ::inotify_add_watch(reports, dir.c_str(), kReportedChanges);
    if (watch == index.watch) return true;
    unwatch(index);
    if (watch >= 0) {
      auto placed = watched.emplace(watch, dir);
      if (placed.second || placed.first->second == dir) index.watch = watch;
    }
    return false;
  }

  // Reads `dir` whole into `index`; false with errno set when it cannot be
  // read, to its end.
  bool list(const std::string& dir, FolderIndex& index) {
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    FolderStamp stamp;
    if (!stamp.read(dir)) return false;
    FolderListing listing(dir);
    if (listing.fd() < 0) {
      errno = listing.error();
      return false;
    }
    struct stat listed;
    const bool same =
        ::fstat(listing.fd(), &listed) == 0 && listed.st_dev == stamp.device && listed.st_ino == stamp.inode;
    index.entries.clear();
    index.twins = false;
    ++index.generation;
    while (const dirent* entry = listing.next()) {
      if (is_dot_entry(entry->d_name)) continue;
      std::string key = key_of(entry->d_name);
      // Of two entries with one key, the first listed is found.
      if (!key.empty() && !index.entries.emplace(std::move(key), entry->d_name).second) index.twins = true;
    }
    // A listing cut short would say its missing names are not there.
    if (listing.error() != 0) {
      index.trusted = false;
      errno = listing.error();
      return false;
    }
    if (index.watch >= 0) {
      // Every change since the watch began is reported: no wait for the clock.
      index.trusted = same && watches_path(dir, index);
    } else {
      std::int64_t last_change = std::max(nanoseconds(stamp.modified), nanoseconds(stamp.changed));
      index.trusted = same && (last_change + 2 * clock_tick() < nanoseconds(now) ||
                               (index.has_own_change && stamp == index.own_change));
    }
    index.stamp = stamp;
    return true;
  }

  static bool current(const FolderIndex& index, const FolderStamp& now) {
    if (!index.trusted) return false;
    return index.watch >= 0 ? index.stamp.same_folder(now) : index.stamp == now;
  }

  // The index of `dir`, if any, as the last used.
  FolderIndex* used(const std::string& dir) {
    auto it = indexes.find(dir);
    if (it == indexes.end()) return nullptr;
    by_use.splice(by_use.begin(), by_use, it->second.use);
    return &it->second;
  }

  void forget(std::unordered_map<std::string, FolderIndex>::iterator it) {
    unwatch(it->second);
    by_use.erase(it->second.use);
    indexes.erase(it);
  }

  // A new index of `dir`, made room for: the least used others go.
  FolderIndex& made(const std::string& dir) {
    std::size_t entries = 0;
    for (const auto& folder : indexes) entries += folder.second.entries.size();
    while (!by_use.empty() && (indexes.size() >= kMaxIndexedFolders || entries > kMaxIndexedEntries)) {
      auto oldest = indexes.find(by_use.back());
      entries -= oldest->second.entries.size();
      forget(oldest);
    }
    FolderIndex& index = indexes[dir];
    by_use.push_front(dir);
    index.use = by_use.begin();
    return index;
  }
};

FolderIndexes::FolderIndexes(KeyOf key_of) : state_(new State) { state_->key_of = std::move(key_of); }

FolderIndexes::~FolderIndexes() = default;

// Nothing comes from an index that may have missed a change: it is read
// again; a folder that cannot be read is not found in.
bool FolderIndexes::find(const std::string& dir, const std::string& key, std::string& entry, int* failed) {
  if (failed) *failed = 0;
  FolderStamp now;
  if (!now.read(dir)) {
    if (failed) *failed = errno;
    return false;
  }
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  state.catch_up();
  FolderIndex* index = state.used(dir);
  if (!index) index = &state.made(dir);
  if (!State::current(*index, now)) {
    if (index->watch >= 0 && index->generation && !index->stamp.same_folder(now)) state.unwatch(*index);
    if (index->watch < 0) state.watch(dir, *index);  // before the listing, so no change falls between
    if (!state.list(dir, *index)) {
      if (failed) *failed = errno;
      state.forget(state.indexes.find(dir));
      return false;
    }
  }
  auto it = index->entries.find(key);
  if (it == index->entries.end()) return false;
  entry = it->second;
  return true;
}

bool FolderIndexes::answer(const std::string& dir, const std::string& key, bool& matched, std::string& entry,
                           const struct stat* folder) {
  State& state = *state_;
  bool watched = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.own();
    auto it = state.indexes.find(dir);
    if (it == state.indexes.end()) return false;
    watched = it->second.watch >= 0;
  }
  // A watched index needs only the folder's identity, which a look before
  // the lock gives; the times of an unwatched one are read now.
  const bool identity_given = folder && watched;
  FolderStamp now;
  if (identity_given) {
    now.take(*folder);
  } else if (!now.read(dir)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  state.catch_up();
  FolderIndex* index = state.used(dir);
  if (!index || (identity_given && index->watch < 0) || !State::current(*index, now)) return false;
  auto found = index->entries.find(key);
  matched = found != index->entries.end();
  if (matched) entry = found->second;
  return true;
}

bool FolderIndexes::watched(const std::string& dir) {
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  state.own();
  auto it = state.indexes.find(dir);
  return it != state.indexes.end() && it->second.watch >= 0;
}

FolderIndexes::Change::Change(FolderIndexes& indexes, const std::string& dir, const std::string& entry)
    : indexes_(indexes), dir_(dir), entry_(entry) {
  State& state = *indexes_.state_;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.own();
    auto it = state.indexes.find(dir_);
    if (it == state.indexes.end()) return;  // nothing to follow
    followed_ = it->second.watch >= 0;
    if (followed_) {  // the kernel reports it
      watch_ = it->second.watch;
      departures_ = it->second.departures;
      return;
    }
  }
  FolderStamp before;
  if (!before.read(dir_)) return;
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.indexes.find(dir_);
  current_ = it != state.indexes.end() && it->second.stamp == before;
  if (current_) generation_ = it->second.generation;
}

void FolderIndexes::Change::moved_to(Change& target) {
  if (target.dir_ != dir_) {
    removed();
    target.added();
    return;
  }
  record(false, &target.entry_);  // one change of one folder
}

bool FolderIndexes::Change::untouched() {
  if (!followed_) return false;
  State& state = *indexes_.state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  state.catch_up();
  auto it = state.indexes.find(dir_);
  return it != state.indexes.end() && it->second.watch == watch_ && it->second.trusted &&
         it->second.departures == departures_;
}

void FolderIndexes::Change::record(bool added, const std::string* added_too) {
  if (followed_) return;
  State& state = *indexes_.state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  state.own();
  auto it = state.indexes.find(dir_);
  if (it == state.indexes.end()) return;
  FolderIndex& index = it->second;
  if (index.watch >= 0) return;  // watched since: its listing or the reports hold the change
  FolderStamp after;
  // Another change since the index was checked, by this process or another,
  // is not known by name: the next look-up reads the folder again. So is a
  // removed entry that may have had a twin.
  if (!current_ || index.generation != generation_ || (!added && index.twins) || !after.read(dir_)) {
    index.trusted = false;
    return;
  }
  std::string key = state.key_of(entry_);
  if (added) {
    if (!key.empty()) index.entries.emplace(key, entry_);
  } else {
    auto found = index.entries.find(key);
    if (found != index.entries.end() && found->second == entry_) index.entries.erase(found);
  }
  if (added_too) {
    std::string other = state.key_of(*added_too);
    if (!other.empty()) index.entries.emplace(std::move(other), *added_too);
  }
  ++index.generation;
  index.stamp = after;
  index.own_change = after;
  index.has_own_change = true;
}

}  // namespace platform
