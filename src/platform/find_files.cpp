#include "platform/find_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file_attributes.h"
#include "platform/last_error.h"
#include "platform/live_objects.h"
#include "platform/path_map.h"
#include "platform/volume_api.h"

namespace platform {
namespace {

// The DOS wildcards FindFirstFileA turns the caller's pattern into.
constexpr char kDosStar = '<';  // "*" before a dot: anything up to the last dot of the name
constexpr char kDosQm = '>';    // "?": one character, or nothing before a dot or the end
constexpr char kDosDot = '"';   // "." before a wildcard or at the end: a dot, or nothing at the end

struct Search {
  std::string directory;  // POSIX
  std::vector<std::string> names;
  std::size_t next = 0;
  std::mutex mutex;
};

LiveObjects<Search>& live_searches() {
  static LiveObjects<Search>* searches = new LiveObjects<Search>();  // outlives static destructors
  return *searches;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string dos_expression(const std::string& pattern) {
  if (pattern == "*.*") return "*";
  std::string out = pattern;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (pattern[i] == '?') {
      out[i] = kDosQm;
    } else if (pattern[i] == '*' && next == '.') {
      out[i] = kDosStar;
    } else if (pattern[i] == '.' && (next == '?' || next == '*' || next == '\0')) {
      out[i] = kDosDot;
    }
  }
  return out;
}

class Matcher {
 public:
  Matcher(const std::string& expression, const std::string& name)
      : expr_(expression), name_(name), memo_((expression.size() + 1) * (name.size() + 1), -1) {
    std::string::size_type dot = name.find_last_of('.');
    last_dot_ = dot == std::string::npos ? name.size() : dot;
  }

  bool match(std::size_t e, std::size_t n) {
    signed char& seen = memo_[e * (name_.size() + 1) + n];
    if (seen < 0) seen = compute(e, n) ? 1 : 0;
    return seen == 1;
  }

 private:
  bool compute(std::size_t e, std::size_t n) {
    if (e == expr_.size()) return n == name_.size();
    bool more = n < name_.size();
    switch (expr_[e]) {
      case '*':
        return match(e + 1, n) || (more && match(e, n + 1));
      case kDosStar:
        return match(e + 1, n) || (more && n != last_dot_ && match(e, n + 1));
      case kDosQm:
        if (!more || name_[n] == '.') return match(e + 1, n);
        return match(e + 1, n + 1);
      case kDosDot:
        if (!more) return match(e + 1, n);
        return name_[n] == '.' && match(e + 1, n + 1);
      default:
        return more && upper(expr_[e]) == upper(name_[n]) && match(e + 1, n + 1);
    }
  }

  const std::string& expr_;
  const std::string& name_;
  std::vector<signed char> memo_;
  std::size_t last_dot_;
};

bool listing_order(const std::string& a, const std::string& b) {
  auto rank = [](const std::string& s) { return s == "." ? 0 : s == ".." ? 1 : 2; };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(upper(a[i]));
    unsigned char cb = static_cast<unsigned char>(upper(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// A symbolic link, or a mount point: a directory on another device than
// its parent, or one a volume file declares.
bool is_link_or_mount_point(const std::string& directory, const std::string& path) {
  struct stat own;
  struct stat parent;
  if (::lstat(path.c_str(), &own) != 0) return false;
  if (S_ISLNK(own.st_mode)) return true;
  if (!S_ISDIR(own.st_mode)) return false;
  if (::stat(directory.c_str(), &parent) == 0 && parent.st_dev != own.st_dev) return true;
  return is_declared_mount_point(path);
}

bool fill(const std::string& directory, const std::string& name, WIN32_FIND_DATAA* data) {
  FileFacts facts;
  std::string path = name == "." ? directory : name == ".." ? directory + "/.." : directory + "/" + name;
  if (!file_facts(path, facts)) return false;
  std::memset(data, 0, sizeof *data);
  copy_facts(facts, *data);
  if (name != "." && name != ".." && is_link_or_mount_point(directory, path)) {
    data->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  }
  std::size_t n = std::min(name.size(), sizeof data->cFileName - 1);
  std::memcpy(data->cFileName, name.data(), n);
  return true;
}

// Hands out the next name that still exists.
bool next_entry(Search& search, WIN32_FIND_DATAA* data) {
  std::lock_guard<std::mutex> lock(search.mutex);
  while (search.next < search.names.size()) {
    if (fill(search.directory, search.names[search.next++], data)) return true;
  }
  return false;
}

HANDLE fail_handle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

bool wildcard_match(const std::string& pattern, const std::string& name) {
  std::string expression = dos_expression(pattern);
  return Matcher(expression, name).match(0, 0);
}

bool is_find_handle(HANDLE handle) { return live_searches().contains(handle); }

}  // namespace platform

HANDLE FindFirstFileA(const char* file_name, LPWIN32_FIND_DATAA find_data) {
  using namespace platform;
  if (!file_name || !find_data) return fail_handle(ERROR_INVALID_PARAMETER);
  std::string text = file_name;
  // The last component is the pattern; it is matched as written, not normalised.
  std::string::size_type sep = text.find_last_of("\\/");
  std::string directory_text;
  std::string pattern;
  if (sep != std::string::npos) {
    directory_text = text.substr(0, sep + 1);
    pattern = text.substr(sep + 1);
  } else if (text.size() >= 2 && text[1] == ':') {
    directory_text = text.substr(0, 2);
    pattern = text.substr(2);
  } else {
    directory_text = ".";
    pattern = text;
  }
  if (pattern.empty()) return fail_handle(ERROR_FILE_NOT_FOUND);
  for (unsigned char c : pattern) {
    if (c < 0x20 || std::strchr("<>\"|:", c)) return fail_handle(ERROR_INVALID_NAME);
  }
  WindowsPath parsed;
  std::string directory;
  if (!parse_windows_path(directory_text, parsed) || !to_posix_path(parsed.to_windows(), directory)) {
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir = ::opendir(directory.c_str());
  if (!dir)
    return fail_handle(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : win_error_from_errno(errno));
  auto search = std::make_shared<Search>();
  search->directory = directory;
  bool root = parsed.components.empty();
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if ((name == "." || name == "..") && root) continue;
    if (wildcard_match(pattern, name)) search->names.push_back(name);
  }
  ::closedir(dir);
  std::sort(search->names.begin(), search->names.end(), listing_order);
  if (!next_entry(*search, find_data)) return fail_handle(ERROR_FILE_NOT_FOUND);
  return live_searches().add(std::move(search));
}

BOOL FindNextFileA(HANDLE find_file, LPWIN32_FIND_DATAA find_data) {
  using namespace platform;
  std::shared_ptr<Search> search = live_searches().find(find_file);
  if (!search) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!find_data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (next_entry(*search, find_data)) return TRUE;
  SetLastError(ERROR_NO_MORE_FILES);
  return FALSE;
}

BOOL FindClose(HANDLE find_file) {
  if (!platform::live_searches().remove(find_file)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
