#include "platform/path_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/environment.h"
#include "platform/last_error.h"

namespace platform {
namespace {

std::mutex g_cwd_mutex;
WindowsPath g_cwd;  // C:\ until set

bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_separator(char c, bool long_form) { return c == '\\' || (!long_form && c == '/'); }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// '/' reaches a name only in the long forms, where it separates nothing;
// kept, it would let "\\?\C:\../../x" climb out of $VAULT_ROOT.
bool valid_name_char(unsigned char c) {
  return c >= 0x20 && std::strchr("<>:\"|?*/", c) == nullptr;
}

// Splits `rest` into components and folds them onto `out`.
bool append_components(const std::string& rest, bool long_form, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_separator(rest[j], long_form)) ++j;
    std::string part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();  // never above the root
      continue;
    }
    if (!long_form) {
      // Windows drops trailing dots and blanks of a name.
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
      if (part.empty()) continue;
    }
    for (unsigned char c : part) {
      if (!valid_name_char(c)) return fail(ERROR_INVALID_NAME);
    }
    if (part.size() > kMaxComponentLength) return fail(ERROR_FILENAME_EXCED_RANGE);
    out.push_back(part);
  }
  return true;
}

bool parse_unc(const std::string& text, std::size_t start, bool long_form, WindowsPath& out) {
  std::size_t server_end = start;
  while (server_end < text.size() && !is_separator(text[server_end], long_form)) ++server_end;
  std::size_t share_start = server_end + 1;
  std::size_t share_end = share_start;
  while (share_end < text.size() && !is_separator(text[share_end], long_form)) ++share_end;
  if (server_end == start || share_start >= text.size() || share_end == share_start) {
    return fail(ERROR_BAD_PATHNAME);
  }
  out.kind = WindowsPath::Kind::Unc;
  out.server = text.substr(start, server_end - start);
  out.share = text.substr(share_start, share_end - share_start);
  for (const std::string* name : {&out.server, &out.share}) {
    if (*name == "." || *name == "..") return fail(ERROR_BAD_PATHNAME);
    for (unsigned char c : *name) {
      if (!valid_name_char(c)) return fail(ERROR_INVALID_NAME);
    }
  }
  out.components.clear();
  return share_end >= text.size() || append_components(text.substr(share_end + 1), long_form, out.components);
}

std::string fold(const std::string& name) {
  std::string folded(name);
  for (char& c : folded) c = lower(c);
  return folded;
}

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

// Case-folded name -> name as stored, for one folder, followed through our
// own changes. Trusted while the folder's stamp is the one recorded, once a
// listing was made well past the folder's last change or found the folder as
// our own last change left it.
struct FolderIndex {
  FolderStamp stamp;
  bool trusted = false;
  FolderStamp own_change;  // stamp right after our last change, if any
  bool has_own_change = false;
  std::unordered_map<std::string, std::string> names;
  bool case_twins = false;  // names differing only in case, made by hand
  std::uint64_t generation = 0;  // counts listings and changes
  std::uint64_t last_use = 0;
};

constexpr std::size_t kMaxIndexedFolders = 64;

std::mutex g_index_mutex;
std::unordered_map<std::string, FolderIndex> g_indexes;
std::uint64_t g_index_uses = 0;

// Reads `dir` whole into `index`; false when it cannot be read.
bool list_folder(const std::string& dir, FolderIndex& index) {
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  FolderStamp stamp;
  if (!stamp.read(dir)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  index.names.clear();
  index.case_twins = false;
  ++index.generation;
  while (struct dirent* entry = ::readdir(d)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Of two names differing only in case, the first listed is found.
    if (!index.names.emplace(fold(entry->d_name), entry->d_name).second) index.case_twins = true;
  }
  ::closedir(d);
  std::int64_t last_change = std::max(nanoseconds(stamp.modified), nanoseconds(stamp.changed));
  index.trusted = last_change + 2 * clock_tick() < nanoseconds(now) ||
                  (index.has_own_change && stamp == index.own_change);
  index.stamp = stamp;
  return true;
}

FolderIndex& index_slot(const std::string& dir) {
  if (g_indexes.size() >= kMaxIndexedFolders && g_indexes.find(dir) == g_indexes.end()) {
    auto oldest = g_indexes.begin();
    for (auto it = g_indexes.begin(); it != g_indexes.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    g_indexes.erase(oldest);
  }
  FolderIndex& index = g_indexes[dir];
  index.last_use = ++g_index_uses;
  return index;
}

// Finds `name` in `dir` without regard to case, from the folder's index.
// Nothing comes from an index that may have missed a change: it is read
// again; a folder that cannot be read is not found in.
bool find_folded(const std::string& dir, const std::string& name, std::string& found) {
  FolderStamp now;
  if (!now.read(dir)) return false;
  std::lock_guard<std::mutex> lock(g_index_mutex);
  FolderIndex& index = index_slot(dir);
  if (!index.trusted || index.stamp != now) {
    if (!list_folder(dir, index)) {
      g_indexes.erase(dir);
      return false;
    }
  }
  auto it = index.names.find(fold(name));
  if (it == index.names.end()) return false;
  found = it->second;
  return true;
}

// Answers from the folder's index while it is current, which spares the
// look-up of a missing name; false when there is none to trust.
bool answer_from_index(const std::string& dir, const std::string& name, bool& matched, std::string& found) {
  {
    std::lock_guard<std::mutex> lock(g_index_mutex);
    if (g_indexes.find(dir) == g_indexes.end()) return false;
  }
  FolderStamp now;
  if (!now.read(dir)) return false;
  std::lock_guard<std::mutex> lock(g_index_mutex);
  auto it = g_indexes.find(dir);
  if (it == g_indexes.end() || !it->second.trusted || it->second.stamp != now) return false;
  it->second.last_use = ++g_index_uses;
  auto named = it->second.names.find(fold(name));
  matched = named != it->second.names.end();
  if (matched) found = named->second;
  return true;
}

// Finds `name` in directory `dir`: as written, else without regard to case.
bool resolve_component(const std::string& dir, const std::string& name, std::string& found) {
  bool matched = false;
  if (answer_from_index(dir, name, matched, found)) return matched;
  struct stat st;
  if (::lstat((dir + "/" + name).c_str(), &st) == 0) {
    found = name;
    return true;
  }
  return find_folded(dir, name, found);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

WindowsPath current_directory_parsed() {
  std::lock_guard<std::mutex> lock(g_cwd_mutex);
  return g_cwd;
}

}  // namespace

std::string WindowsPath::to_windows() const {
  std::string text;
  if (kind == Kind::Drive) {
    text += static_cast<char>(drive - 'a' + 'A');
    text += ":\\";
  } else {
    text = "\\\\" + server + "\\" + share + "\\";
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) text += '\\';
    text += components[i];
  }
  return text;
}

bool WindowsPath::operator==(const WindowsPath& other) const {
  if (kind != other.kind || components != other.components) return false;
  return kind == Kind::Drive ? drive == other.drive : server == other.server && share == other.share;
}

bool parse_windows_path(const std::string& text, WindowsPath& out) {
  if (text.empty()) return fail(ERROR_PATH_NOT_FOUND);
  if (text.find('\0') != std::string::npos) return fail(ERROR_INVALID_NAME);

  if (text.compare(0, 4, "\\\\?\\") == 0) {
    std::string rest = text.substr(4);
    if (rest.size() >= 4 && equal_nocase(rest.substr(0, 4), "UNC\\")) return parse_unc(rest, 4, true, out);
    if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
      out = WindowsPath();
      out.drive = lower(rest[0]);
      return append_components(rest.substr(2), true, out.components);
    }
    return fail(ERROR_INVALID_NAME);
  }
  if (text.size() >= 2 && is_separator(text[0], false) && is_separator(text[1], false)) {
    if (text.size() >= 3 && (text[2] == '.' || text[2] == '?') && (text.size() == 3 || is_separator(text[3], false))) {
      return fail(ERROR_BAD_PATHNAME);  // device namespace
    }
    return parse_unc(text, 2, false, out);
  }

  WindowsPath cwd = current_directory_parsed();
  std::size_t rest_start = 0;
  if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':') {
    char drive = lower(text[0]);
    rest_start = 2;
    bool rooted = text.size() > 2 && is_separator(text[2], false);
    if (rooted || cwd.kind != WindowsPath::Kind::Drive || cwd.drive != drive) {
      cwd = WindowsPath();  // that drive's root
      cwd.drive = drive;
    }
  } else if (is_separator(text[0], false)) {
    cwd.components.clear();  // root of the current drive or share
  }
  out = cwd;
  if (!append_components(text.substr(rest_start), false, out.components)) return false;
  if (out.to_windows().size() > kMaxPathLength) return fail(ERROR_FILENAME_EXCED_RANGE);
  return true;
}

bool full_windows_path(const std::string& text, std::string& out) {
  WindowsPath path;
  if (!parse_windows_path(text, path)) return false;
  out = path.to_windows();
  return true;
}

namespace {

bool map_to_posix(const WindowsPath& path, std::string& out, bool& exists) {
  std::string posix = vault_root();
  std::string found;
  if (path.kind == WindowsPath::Kind::Drive) {
    posix += "/drives/";
    posix += path.drive;
    if (!is_directory(posix)) return fail(ERROR_PATH_NOT_FOUND);
  } else {
    posix += "/unc";
    if (!resolve_component(posix, path.server, found) || !is_directory(posix + "/" + found)) {
      return fail(ERROR_BAD_NETPATH);
    }
    posix += "/" + found;
    if (!resolve_component(posix, path.share, found) || !is_directory(posix + "/" + found)) {
      return fail(ERROR_BAD_NET_NAME);
    }
    posix += "/" + found;
  }
  bool resolving = true;
  for (const std::string& component : path.components) {
    if (resolving && resolve_component(posix, component, found)) {
      posix += "/" + found;
    } else {
      resolving = false;  // below a missing name everything stays as written
      posix += "/" + component;
    }
  }
  exists = resolving;
  out = posix;
  return true;
}

}  // namespace

bool to_posix_path(const std::string& text, std::string& out, bool& exists) {
  WindowsPath path;
  return parse_windows_path(text, path) && map_to_posix(path, out, exists);
}

bool to_posix_path(const std::string& text, std::string& out) {
  bool exists = false;
  return to_posix_path(text, out, exists);
}

std::string current_directory() {
  std::lock_guard<std::mutex> lock(g_cwd_mutex);
  return g_cwd.to_windows();
}

bool set_current_directory(const std::string& text) {
  WindowsPath path;
  std::string posix;
  bool exists = false;
  if (!parse_windows_path(text, path) || !map_to_posix(path, posix, exists)) return false;
  // The directory is handed back and joined as plain text, so a long-form name
  // the plain form would change ("\\?\C:\..." or a trailing blank) is refused.
  WindowsPath plain;
  if (!parse_windows_path(path.to_windows(), plain) || plain != path) return fail(ERROR_INVALID_NAME);
  struct stat st;
  if (::stat(posix.c_str(), &st) != 0) {
    set_last_error_for_path(errno, posix, ErrnoContext::Directory);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  std::lock_guard<std::mutex> lock(g_cwd_mutex);
  g_cwd = path;
  return true;
}

FolderCreateLock::FolderCreateLock(const std::string& posix_path) {
  std::string::size_type slash = posix_path.find_last_of('/');
  std::string dir = slash == std::string::npos || slash == 0 ? "/" : posix_path.substr(0, slash);
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;  // a missing folder: the create fails by itself
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void FolderCreateLock::find_twin(std::string& posix_path) {
  std::string::size_type slash = posix_path.find_last_of('/');
  if (fd_ < 0 || slash == std::string::npos) return;
  std::string dir = posix_path.substr(0, slash), found;
  if (resolve_component(dir, posix_path.substr(slash + 1), found)) posix_path = dir + "/" + found;
}

FolderCreateLock::~FolderCreateLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

FolderChange::FolderChange(const std::string& posix_path) {
  std::string::size_type slash = posix_path.find_last_of('/');
  if (slash == std::string::npos) return;
  dir_ = posix_path.substr(0, slash);
  name_ = posix_path.substr(slash + 1);
  FolderStamp before;
  if (!before.read(dir_)) return;
  std::lock_guard<std::mutex> lock(g_index_mutex);
  auto it = g_indexes.find(dir_);
  current_ = it != g_indexes.end() && it->second.stamp == before;
  if (current_) generation_ = it->second.generation;
}

void FolderChange::moved_to(FolderChange& target) {
  if (target.dir_ != dir_) {
    removed();
    target.added();
    return;
  }
  record(false, &target.name_);  // one change of one folder
}

void FolderChange::record(bool added, const std::string* added_too) {
  std::lock_guard<std::mutex> lock(g_index_mutex);
  auto it = g_indexes.find(dir_);
  if (it == g_indexes.end()) return;
  FolderIndex& index = it->second;
  FolderStamp after;
  // Another change since the index was checked, by this process or another,
  // is not known by name: the next look-up reads the folder again. So is a
  // removed name that may have had a twin in another case.
  if (!current_ || index.generation != generation_ || (!added && index.case_twins) || !after.read(dir_)) {
    index.trusted = false;
    return;
  }
  if (added) {
    index.names.emplace(fold(name_), name_);
  } else {
    auto named = index.names.find(fold(name_));
    if (named != index.names.end() && named->second == name_) index.names.erase(named);
  }
  if (added_too) index.names.emplace(fold(*added_too), *added_too);
  ++index.generation;
  index.stamp = after;
  index.own_change = after;
  index.has_own_change = true;
}

}  // namespace platform
