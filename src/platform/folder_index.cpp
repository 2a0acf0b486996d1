#include "platform/folder_index.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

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
    if (::stat(dir.c_str(), &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    modified = st.st_mtim;
    changed = st.st_ctim;
    return true;
  }
  bool operator==(const FolderStamp& o) const {
    return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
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

// Key -> entry for one folder. Trusted while the folder's stamp is the one
// recorded, once a listing was made well past the folder's last change or
// found the folder as our own last change left it.
struct FolderIndex {
  FolderStamp stamp;
  bool trusted = false;
  FolderStamp own_change;  // stamp right after our last change, if any
  bool has_own_change = false;
  std::unordered_map<std::string, std::string> entries;
  bool twins = false;            // entries sharing a key, made by hand
  std::uint64_t generation = 0;  // counts listings and changes
  std::uint64_t last_use = 0;
};

// Bounds on what the indexes of one process hold: folders, and names in all
// of them (some hundred bytes each).
constexpr std::size_t kMaxIndexedFolders = 64;
constexpr std::size_t kMaxIndexedEntries = 400000;

}  // namespace

struct FolderIndexes::State {
  KeyOf key_of;
  std::mutex mutex;
  std::unordered_map<std::string, FolderIndex> indexes;
  std::uint64_t uses = 0;

  // Reads `dir` whole into `index`; false when it cannot be read.
  bool list(const std::string& dir, FolderIndex& index) {
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    FolderStamp stamp;
    if (!stamp.read(dir)) return false;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    index.entries.clear();
    index.twins = false;
    ++index.generation;
    while (struct dirent* entry = ::readdir(d)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string key = key_of(entry->d_name);
      // Of two entries with one key, the first listed is found.
      if (!key.empty() && !index.entries.emplace(std::move(key), entry->d_name).second) index.twins = true;
    }
    ::closedir(d);
    std::int64_t last_change = std::max(nanoseconds(stamp.modified), nanoseconds(stamp.changed));
    index.trusted = last_change + 2 * clock_tick() < nanoseconds(now) ||
                    (index.has_own_change && stamp == index.own_change);
    index.stamp = stamp;
    return true;
  }

  // The index of `dir`, made room for: the least used others go.
  FolderIndex& slot(const std::string& dir) {
    for (;;) {
      std::size_t entries = 0;
      auto oldest = indexes.end();
      for (auto it = indexes.begin(); it != indexes.end(); ++it) {
        if (it->first == dir) continue;
        entries += it->second.entries.size();
        if (oldest == indexes.end() || it->second.last_use < oldest->second.last_use) oldest = it;
      }
      bool full = indexes.size() - (indexes.count(dir) ? 1 : 0) >= kMaxIndexedFolders || entries > kMaxIndexedEntries;
      if (!full || oldest == indexes.end()) break;
      indexes.erase(oldest);
    }
    FolderIndex& index = indexes[dir];
    index.last_use = ++uses;
    return index;
  }
};

FolderIndexes::FolderIndexes(KeyOf key_of) : state_(new State) { state_->key_of = std::move(key_of); }

FolderIndexes::~FolderIndexes() = default;

// Nothing comes from an index that may have missed a change: it is read
// again; a folder that cannot be read is not found in.
bool FolderIndexes::find(const std::string& dir, const std::string& key, std::string& entry) {
  FolderStamp now;
  if (!now.read(dir)) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  FolderIndex& index = state_->slot(dir);
  if (!index.trusted || index.stamp != now) {
    if (!state_->list(dir, index)) {
      state_->indexes.erase(dir);
      return false;
    }
  }
  auto it = index.entries.find(key);
  if (it == index.entries.end()) return false;
  entry = it->second;
  return true;
}

bool FolderIndexes::answer(const std::string& dir, const std::string& key, bool& matched, std::string& entry) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->indexes.find(dir) == state_->indexes.end()) return false;
  }
  FolderStamp now;
  if (!now.read(dir)) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->indexes.find(dir);
  if (it == state_->indexes.end() || !it->second.trusted || it->second.stamp != now) return false;
  it->second.last_use = ++state_->uses;
  auto found = it->second.entries.find(key);
  matched = found != it->second.entries.end();
  if (matched) entry = found->second;
  return true;
}

FolderIndexes::Change::Change(FolderIndexes& indexes, const std::string& dir, const std::string& entry)
    : indexes_(indexes), dir_(dir), entry_(entry) {
  {
    std::lock_guard<std::mutex> lock(indexes_.state_->mutex);
    if (indexes_.state_->indexes.find(dir_) == indexes_.state_->indexes.end()) return;  // nothing to follow
  }
  FolderStamp before;
  if (!before.read(dir_)) return;
  std::lock_guard<std::mutex> lock(indexes_.state_->mutex);
  auto it = indexes_.state_->indexes.find(dir_);
  current_ = it != indexes_.state_->indexes.end() && it->second.stamp == before;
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

void FolderIndexes::Change::record(bool added, const std::string* added_too) {
  State& state = *indexes_.state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.indexes.find(dir_);
  if (it == state.indexes.end()) return;
  FolderIndex& index = it->second;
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
