#include "platform/path_map.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/case_blind.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"
#include "platform/last_error.h"

namespace platform {
namespace {

std::mutex g_cwd_mutex;
WindowsPath g_cwd;  // C:\ until set

bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

bool is_separator(char c, bool long_form) { return c == '\\' || (!long_form && c == '/'); }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// '/' reaches a name only in the long forms, where it separates nothing;
// kept, it would let "\\?\C:\../../x" climb out of $VAULT_ROOT.
bool valid_name_char(unsigned char c) { return c >= 0x20 && std::strchr("<>:\"|?*/", c) == nullptr; }

// Splits `rest` into components and folds them onto `out`.
bool append_components(const std::string& rest, bool long_form, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_separator(rest[j], long_form)) ++j;
    std::string part(rest, i, j - i);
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
    out.push_back(std::move(part));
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

std::string fold(const std::string& name) { return fold_case(name); }

// Case-blind look-ups: names are found by their folded form.
FolderIndexes& name_index() {
  static auto* indexes = new FolderIndexes(fold);  // outlives static destructors
  return *indexes;
}

// "Is it there?" has three answers: there, absent (ENOENT, ENOTDIR), and
// cannot be looked at (any other error: a FUSE or network mount whose
// server is gone, EIO, EACCES). Read as absent, the last would make a name
// beside a twin it could not see, and a link error would read as a
// missing file.
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

bool fail_look(int err, const std::string& posix) {
  set_last_error_for_path(err, posix);
  errno = err;
  return false;
}

bool look(const std::string& path, struct stat& st, bool follow) {
  return io::stat_at(AT_FDCWD, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// Finds `name` in directory `dir`: as written, else without regard to case.
// False where it is not there (`failed` 0) or cannot be looked at (`failed`
// the errno). `folder`, when given, is what `dir` named just before it was
// locked.
bool resolve_component(const std::string& dir, const std::string& name, std::string& found, int& failed,
                       const struct stat* folder = nullptr) {
  failed = 0;
  // A current index answers at once, sparing the look-up of a missing name.
  bool matched = false;
  if (name_index().answer(dir, fold(name), matched, found, folder)) return matched;
  struct stat st;
  if (look(dir + "/" + name, st, false)) {
    found = name;
    return true;
  }
  if (!absent(errno)) {
    failed = errno;
    return false;
  }
  if (name_index().find(dir, fold(name), found, &failed)) return true;
  if (absent(failed)) failed = 0;
  return false;
}

// Whether `path` is a folder; false with the last error set: `missing`
// where it is not, or its own where it cannot be looked at.
bool check_folder(const std::string& path, DWORD missing) {
  struct stat st;
  if (!look(path, st, true)) return absent(errno) ? fail(missing) : fail_look(errno, path);
  return S_ISDIR(st.st_mode) || fail(missing);
}

// `dir`'s entry `name`, as stored, onto `dir`; false with the last error
// set: `missing` where it is not a folder there.
bool enter_folder(std::string& dir, const std::string& name, DWORD missing) {
  std::string found;
  int failed = 0;
  if (!resolve_component(dir, name, found, failed)) return failed ? fail_look(failed, dir + "/" + name) : fail(missing);
  dir += "/" + found;
  return check_folder(dir, missing);
}

// The length of `path.to_windows()`, without making it.
std::size_t windows_length(const WindowsPath& path) {
  std::size_t length = path.kind == WindowsPath::Kind::Drive ? 3 : 4 + path.server.size() + path.share.size();
  for (const std::string& component : path.components) length += component.size() + 1;
  return path.components.empty() ? length : length - 1;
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
      out.drive = fold_case(rest[0]);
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

  std::size_t rest_start = 0;
  if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':' && text.size() > 2 &&
      is_separator(text[2], false)) {
    // A full path: the current folder is not needed, nor copied.
    out = WindowsPath();
    out.drive = fold_case(text[0]);
    rest_start = 2;
  } else {
    WindowsPath cwd = current_directory_parsed();
    if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':') {
      char drive = fold_case(text[0]);
      rest_start = 2;
      if (cwd.kind != WindowsPath::Kind::Drive || cwd.drive != drive) {
        cwd = WindowsPath();  // that drive's root
        cwd.drive = drive;
      }
    } else if (is_separator(text[0], false)) {
      cwd.components.clear();  // root of the current drive or share
    }
    out = std::move(cwd);
  }
  if (!append_components(text.substr(rest_start), false, out.components)) return false;
  if (windows_length(out) > kMaxPathLength) return fail(ERROR_FILENAME_EXCED_RANGE);
  return true;
}

bool full_windows_path(const std::string& text, std::string& out) {
  WindowsPath path;
  if (!parse_windows_path(text, path)) return false;
  out = path.to_windows();
  return true;
}

namespace {

// `resolve_last` false leaves the last name as written.
bool map_to_posix(const WindowsPath& path, std::string& out, bool& exists, bool resolve_last = true,
                  struct stat* seen = nullptr) {
  if (seen) seen->st_mode = 0;
  std::string posix = vault_root();
  std::string found;
  // A drive's folder is known to be there once a name was found in it;
  // else it is looked at once, where the first name is missing.
  bool root_known = path.kind != WindowsPath::Kind::Drive;
  if (path.kind == WindowsPath::Kind::Drive) {
    posix += "/drives/";
    posix += path.drive;
  } else {
    posix += "/unc";
    if (!enter_folder(posix, path.server, ERROR_BAD_NETPATH) || !enter_folder(posix, path.share, ERROR_BAD_NET_NAME)) {
      return false;
    }
  }
  // Most paths are asked as stored: one look at the whole path answers
  // them, where the walk below looks at each level.
  const std::size_t looked_up = path.components.size() - (resolve_last || path.components.empty() ? 0 : 1);
  if (path.kind == WindowsPath::Kind::Drive && looked_up >= 2) {
    std::string written = posix;
    for (std::size_t i = 0; i < looked_up; ++i) written += "/" + path.components[i];
    struct stat st;
    if (look(written, st, false)) {
      if (seen && resolve_last) *seen = st;
      if (!resolve_last) written += "/" + path.components.back();
      exists = resolve_last;
      out = std::move(written);
      return true;
    }
    if (!absent(errno)) return fail_look(errno, written);
  }
  bool resolving = true;
  int failed = 0;
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    const std::string& component = path.components[i];
    if (!resolve_last && i + 1 == path.components.size()) {
      if (!root_known && !check_folder(posix, ERROR_PATH_NOT_FOUND)) return false;
      resolving = false;
      posix += "/" + component;
    } else if (resolving && resolve_component(posix, component, found, failed)) {
      posix += "/" + found;
    } else {
      if (failed) return fail_look(failed, posix + "/" + component);
      if (!root_known && !check_folder(posix, ERROR_PATH_NOT_FOUND)) return false;
      resolving = false;  // below a missing name everything stays as written
      posix += "/" + component;
    }
    root_known = true;
  }
  if (!root_known && !check_folder(posix, ERROR_PATH_NOT_FOUND)) return false;
  exists = resolving;
  out = posix;
  return true;
}

}  // namespace

bool look_failed(DWORD error) {
  switch (error) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return false;
    default:
      return true;
  }
}

bool to_posix_path(const std::string& text, std::string& out, bool& exists) {
  WindowsPath path;
  return parse_windows_path(text, path) && map_to_posix(path, out, exists);
}

bool to_posix_path(const WindowsPath& path, std::string& out, bool& exists, struct stat* seen) {
  return map_to_posix(path, out, exists, true, seen);
}

bool to_posix_path(const std::string& text, std::string& out) {
  bool exists = false;
  return to_posix_path(text, out, exists);
}

bool to_posix_path_of_new(const std::string& text, std::string& out) {
  WindowsPath path;
  bool exists = false;
  return parse_windows_path(text, path) && map_to_posix(path, out, exists, false);
}

bool written_path_of_new(const std::string& text, std::string& out) {
  WindowsPath path;
  if (!parse_windows_path(text, path) || path.kind != WindowsPath::Kind::Drive || path.components.empty()) {
    return false;
  }
  out = vault_root();
  out += "/drives/";
  out += path.drive;
  for (const std::string& component : path.components) {
    out += '/';
    out += component;
  }
  return true;
}

namespace {

// The mapping of `text`: the folder of its drive or share in `root`, then
// one name per component, as stored where it is there.
bool map_names(const std::string& text, WindowsPath& path, std::string& root, std::vector<std::string>& mapped) {
  bool exists = false;
  if (!parse_windows_path(text, path) || !map_to_posix(path, root, exists)) return false;
  mapped.assign(path.components.size(), std::string());
  for (std::size_t i = mapped.size(); i-- > 0;) {
    const std::size_t slash = root.find_last_of('/');
    mapped[i] = root.substr(slash + 1);
    root.erase(slash);
  }
  return true;
}

}  // namespace

bool place_steps(const std::string& text, std::vector<PlaceStep>& out) {
  WindowsPath path;
  std::string place;
  std::vector<std::string> mapped;
  if (!map_names(text, path, place, mapped)) return false;
  out.clear();
  for (std::size_t level = 0;; ++level) {
    struct stat seen;
    if (!look(place, seen, true)) {
      if (!absent(errno)) return fail_look(errno, place);
      break;
    }
    PlaceStep step;
    step.device = seen.st_dev;
    step.inode = seen.st_ino;
    for (std::size_t i = level; i < mapped.size(); ++i) step.below.push_back(fold(mapped[i]));
    out.push_back(std::move(step));
    if (level == mapped.size()) break;
    place += "/" + mapped[level];
  }
  return !out.empty() || fail(ERROR_PATH_NOT_FOUND);
}

bool same_place(const std::string& a, const std::string& b) {
  std::string posix_a, posix_b;
  bool there_a = false, there_b = false;
  struct stat seen_a, seen_b;
  return to_posix_path(a, posix_a, there_a) && there_a && to_posix_path(b, posix_b, there_b) && there_b &&
         ::stat(posix_a.c_str(), &seen_a) == 0 && ::stat(posix_b.c_str(), &seen_b) == 0 &&
         seen_a.st_dev == seen_b.st_dev && seen_a.st_ino == seen_b.st_ino;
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
  // A missing folder: the create fails by itself.
  if (::stat(dir.c_str(), &folder_) != 0 || !S_ISDIR(folder_.st_mode)) return;
  // Where every change of the folder is reported to this process, only
  // creators of the same name need wait for each other; elsewhere the
  // look-ups trust the folder only as no other creator changes it.
  const std::string key = fold(posix_path.substr(slash + 1));
  if (shared_.lock(folder_.st_dev, folder_.st_ino, name_index().watched(dir) ? &key : nullptr)) {
    held_ = true;
    return;
  }
  // No other lock excludes the processes that take this one: the create fails.
  error_ = errno != 0 ? errno : EACCES;
}

int FolderCreateLock::find_twin(std::string& posix_path) {
  std::string::size_type slash = posix_path.find_last_of('/');
  if (error_ != 0) {
    errno = error_;
    return -1;
  }
  if (!held_ || slash == std::string::npos) return 0;
  std::string dir = posix_path.substr(0, slash), found;
  int failed = 0;
  if (!resolve_component(dir, posix_path.substr(slash + 1), found, failed, &folder_)) {
    errno = failed;
    return failed ? -1 : 0;
  }
  posix_path = dir + "/" + found;
  return 1;
}

FolderCreateLock::~FolderCreateLock() { shared_.unlock(); }

namespace {

std::string parent_dir(const std::string& posix_path) {
  std::string::size_type slash = posix_path.find_last_of('/');
  return slash == std::string::npos ? std::string() : posix_path.substr(0, slash);
}

std::string last_name(const std::string& posix_path) { return posix_path.substr(posix_path.find_last_of('/') + 1); }

}  // namespace

FolderChange::FolderChange(const std::string& posix_path)
    : change_(name_index(), parent_dir(posix_path), last_name(posix_path)) {}

}  // namespace platform
