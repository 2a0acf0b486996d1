#include "platform/find_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file_attributes.h"
#include "platform/folder_listing.h"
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

// One listed name: where it is in the search's text, and the kind of entry
// the listing gave (DT_*). A listing of many names is held in two blocks.
struct Listed {
  std::uint32_t offset;
  std::uint32_t length;
  unsigned char type;
};

// The blocks of a listing. Those of an ended search are kept for the next
// one: a large listing would otherwise write to fresh memory each time.
struct Blocks {
  std::string text;           // the names one after another
  std::string upper_text;     // the same in upper case, for sorting
  std::vector<Listed> names;  // in listing order
};

class SpareBlocks {
 public:
  void take(Blocks& blocks) {
    std::lock_guard<std::mutex> lock(mutex_);
    swap(blocks, spare_);
    blocks.text.clear();
    blocks.upper_text.clear();
    blocks.names.clear();
  }
  void give(Blocks& blocks) {
    constexpr std::size_t kMostKept = 64u << 20;
    if (blocks.text.capacity() + blocks.upper_text.capacity() + blocks.names.capacity() * sizeof(Listed) > kMostKept) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocks.names.capacity() > spare_.names.capacity()) swap(blocks, spare_);
  }

 private:
  static void swap(Blocks& a, Blocks& b) {
    a.text.swap(b.text);
    a.upper_text.swap(b.upper_text);
    a.names.swap(b.names);
  }
  std::mutex mutex_;
  Blocks spare_;
};

SpareBlocks& spare_blocks() {
  static SpareBlocks* spare = new SpareBlocks();  // outlives static destructors
  return *spare;
}

struct Search {
  Search() { spare_blocks().take(blocks); }
  ~Search() { spare_blocks().give(blocks); }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  std::string directory;  // POSIX
  Blocks blocks;
  std::size_t next = 0;
  bool names_only = false;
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

// Matches names against one DOS expression, reusing its table from name to name.
class Matcher {
 public:
  explicit Matcher(const std::string& pattern) : expr_(dos_expression(pattern)) {
    // "*.ext": the star may not pass the last dot, so with no other dot or
    // wildcard the name matches exactly when it ends in ".ext".
    extension_only_ = expr_.size() >= 2 && expr_[0] == kDosStar && expr_[1] == '.' &&
                      expr_.find_first_of(".*<>\"", 2) == std::string::npos;
  }

  bool matches(const std::string& name) {
    if (expr_ == "*") return true;
    if (extension_only_) return has_extension(name);
    name_ = &name;
    std::string::size_type dot = name.find_last_of('.');
    last_dot_ = dot == std::string::npos ? name.size() : dot;
    memo_.assign((expr_.size() + 1) * (name.size() + 1), -1);
    return match(0, 0);
  }

 private:
  bool match(std::size_t e, std::size_t n) {
    signed char& seen = memo_[e * (name_->size() + 1) + n];
    if (seen < 0) seen = compute(e, n) ? 1 : 0;
    return seen == 1;
  }

  bool compute(std::size_t e, std::size_t n) {
    const std::string& name = *name_;
    if (e == expr_.size()) return n == name.size();
    bool more = n < name.size();
    switch (expr_[e]) {
      case '*':
        return match(e + 1, n) || (more && match(e, n + 1));
      case kDosStar:
        return match(e + 1, n) || (more && n != last_dot_ && match(e, n + 1));
      case kDosQm:
        if (!more || name[n] == '.') return match(e + 1, n);
        return match(e + 1, n + 1);
      case kDosDot:
        if (!more) return match(e + 1, n);
        return name[n] == '.' && match(e + 1, n + 1);
      default:
        return more && upper(expr_[e]) == upper(name[n]) && match(e + 1, n + 1);
    }
  }

  bool has_extension(const std::string& name) const {
    const std::size_t suffix = expr_.size() - 1;
    if (name.size() < suffix) return false;
    const std::size_t start = name.size() - suffix;
    for (std::size_t i = 0; i < suffix; ++i) {
      if (upper(expr_[i + 1]) != upper(name[start + i])) return false;
    }
    return true;
  }

  const std::string expr_;
  bool extension_only_ = false;
  const std::string* name_ = nullptr;
  std::vector<signed char> memo_;
  std::size_t last_dot_ = 0;
};

// The names in listing order: "." and ".." first, then by upper case form
// (bytewise, a shorter name before a longer one it begins), then as written.
void sort_for_listing(Blocks& blocks) {
  const char* text = blocks.text.data();
  const char* upper_text = blocks.upper_text.data();
  auto rank = [text](const Listed& e) {
    if (e.length == 1 && text[e.offset] == '.') return 0;
    if (e.length == 2 && text[e.offset] == '.' && text[e.offset + 1] == '.') return 1;
    return 2;
  };
  std::sort(blocks.names.begin(), blocks.names.end(), [&](const Listed& a, const Listed& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    const std::uint32_t n = std::min(a.length, b.length);
    const int order = std::memcmp(upper_text + a.offset, upper_text + b.offset, n);
    if (order != 0) return order < 0;
    if (a.length != b.length) return a.length < b.length;
    return std::memcmp(text + a.offset, text + b.offset, n) < 0;
  });
}

std::string name_of(const Search& search, const Listed& entry) {
  return search.blocks.text.substr(entry.offset, entry.length);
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

std::string entry_path(const std::string& directory, const std::string& name) {
  return name == "." ? directory : name == ".." ? directory + "/.." : directory + "/" + name;
}

// False with errno set where the entry's facts cannot be read.
bool fill(const std::string& directory, const std::string& name, WIN32_FIND_DATAA* data) {
  FileFacts facts;
  const std::string path = entry_path(directory, name);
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

// The name and what the listing tells of the entry; the facts are read only
// where the listing cannot tell (links, unknown kinds) or a directory may be
// a mount point.
bool fill_name(const std::string& directory, const std::string& name, unsigned char type, WIN32_FIND_DATAA* data) {
  if (type == DT_LNK || type == DT_UNKNOWN || name == "." || name == "..") {
    if (!fill(directory, name, data)) return false;
    const DWORD kind = data->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = kind;
  } else {
    std::memset(data, 0, sizeof *data);
    if (type == DT_DIR) {
      data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      if (is_link_or_mount_point(directory, directory + "/" + name)) {
        data->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      }
    }
  }
  if (data->dwFileAttributes == 0) data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  std::size_t n = std::min(name.size(), sizeof data->cFileName - 1);
  std::memcpy(data->cFileName, name.data(), n);
  return true;
}

// Whether a listed entry whose facts could not be read (`err`) is passed
// over: it went since the listing, or it is a link whose target cannot be
// reached. Any other is an entry there that cannot be looked at.
bool passed_over(int err, const std::string& path) {
  if (err == ENOENT || err == ENOTDIR) return true;
  struct stat own;
  return ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
}

// Hands out the next name that still exists: ERROR_SUCCESS, else
// ERROR_NO_MORE_FILES at the end or the error of an entry that cannot be
// looked at (the search goes on past it).
DWORD next_entry(Search& search, WIN32_FIND_DATAA* data) {
  std::lock_guard<std::mutex> lock(search.mutex);
  while (search.next < search.blocks.names.size()) {
    const Listed& entry = search.blocks.names[search.next++];
    const std::string name = name_of(search, entry);
    if (search.names_only ? fill_name(search.directory, name, entry.type, data) : fill(search.directory, name, data)) {
      return ERROR_SUCCESS;
    }
    const int err = errno;
    if (passed_over(err, entry_path(search.directory, name))) continue;
    // An entry whose path is past what a look takes, in a folder that was
    // listed: ERROR_FILENAME_EXCED_RANGE would read as a folder not there.
    return err == ENAMETOOLONG ? ERROR_BUFFER_OVERFLOW : win_error_from_errno(err);
  }
  return ERROR_NO_MORE_FILES;
}

HANDLE fail_handle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

bool wildcard_match(const std::string& pattern, const std::string& name) { return Matcher(pattern).matches(name); }

bool is_find_handle(HANDLE handle) { return live_searches().contains(handle); }

DWORD for_each_found(const std::string& pattern, const std::function<bool(const WIN32_FIND_DATAA&)>& each) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  while (each(found)) {
    if (!FindNextFileA(search, &found)) {
      error = GetLastError();
      break;
    }
  }
  FindClose(search);
  return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
}

}  // namespace platform

namespace platform {
namespace {

HANDLE find_first(const char* file_name, LPWIN32_FIND_DATAA find_data, bool names_only) {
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
  FolderListing listing(directory);
  if (const int err = listing.error()) {
    return fail_handle(err == ENOTDIR || err == ENOENT ? ERROR_PATH_NOT_FOUND : win_error_from_errno(err));
  }
  auto search = std::make_shared<Search>();
  search->directory = directory;
  search->names_only = names_only;
  bool root = parsed.components.empty();
  Matcher matcher(pattern);
  std::string name;
  while (const dirent* entry = listing.next()) {
    name = entry->d_name;
    if ((name == "." || name == "..") && root) continue;
    if (!matcher.matches(name)) continue;
    Blocks& blocks = search->blocks;
    if (blocks.text.size() + name.size() > UINT32_MAX) break;  // cannot happen in one folder
    blocks.names.push_back(
        Listed{static_cast<std::uint32_t>(blocks.text.size()), static_cast<std::uint32_t>(name.size()), entry->d_type});
    blocks.text += name;
    for (char c : name) blocks.upper_text += upper(c);
  }
  // The whole listing or none: a caller acting on the names handed out
  // would pass over those a listing cut short left out.
  if (const int err = listing.error()) return fail_handle(win_error_from_errno(err, ErrnoContext::Directory));
  sort_for_listing(search->blocks);
  const DWORD error = next_entry(*search, find_data);
  if (error != ERROR_SUCCESS) return fail_handle(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error);
  return live_searches().add(std::move(search));
}

}  // namespace
}  // namespace platform

HANDLE FindFirstFileA(const char* file_name, LPWIN32_FIND_DATAA find_data) {
  return platform::find_first(file_name, find_data, false);
}

HANDLE FindFirstFileExA(const char* file_name, FINDEX_INFO_LEVELS info_level, LPWIN32_FIND_DATAA find_data,
                        FINDEX_SEARCH_OPS search_op, void* search_filter, DWORD additional_flags) {
  const bool known_level =
      info_level == FindExInfoStandard || info_level == FindExInfoBasic || info_level == FindExInfoNames;
  const bool known_op = search_op == FindExSearchNameMatch || search_op == FindExSearchLimitToDirectories;
  if (!known_level || !known_op || search_filter || additional_flags) {
    return platform::fail_handle(ERROR_INVALID_PARAMETER);
  }
  return platform::find_first(file_name, find_data, info_level == FindExInfoNames);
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
  const DWORD error = next_entry(*search, find_data);
  if (error == ERROR_SUCCESS) return TRUE;
  SetLastError(error);
  return FALSE;
}

BOOL FindClose(HANDLE find_file) {
  if (!platform::live_searches().remove(find_file)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
