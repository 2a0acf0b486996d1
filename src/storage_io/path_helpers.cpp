/*
 * Joins, splits and re-roots backslash paths as plain text, and deletes, renames and lists files
 * through the file services. The special-object functions turn a name whose volume part is a
 * reserved word into the path stored inside it and back, mostly by taking a name apart and setting
 * its parts again. The deleting and listing functions walk a directory with one listing object
 * that closes its handle at scope end. They learn how a walk ended from the thread's last error,
 * so that value must be read before another call can change it. Failures come back as return codes
 * from the delete and rename calls, and as exceptions from path rebasing and match enumeration.
 */
#include "storage_io/path_helpers.h"

#include <strings.h>

#include <cstring>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/file_name.h"
#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "foundation/os_services.h"
#include "platform/file_types.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "storage_io/file_services.h"
#include "storage_io/file_services_error.h"

namespace {

// Size of the path buffers, NUL included; the logged rename text is cut to the same limit, 519
// characters.
constexpr std::size_t kNameBuffer = 520;
constexpr int kRenameModule = 32;

const char* const kSpecialObjects[] = {"$SYSST$", "$EXCH$", "$EXCHMAPI$", "$NDS$", "$BIN$"};

bool endsWith(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A listing names the directory itself and its parent too. Deleting through those entries would
// act on the directory being walked or climb out of it, so both deleting walks pass over them.
bool isDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// A listed name that holds a separator cannot be a Windows name: joined
// into the pattern it would address another directory (a POSIX file named
// "..\x" would reach beside the listed one).
bool isPlainName(const char* name) { return !std::strpbrk(name, "\\/"); }

// The full path of a listed entry: its name as the pattern's file name.
std::string entryPath(const VFileName& pattern, const char* name) {
  // Works on a copy, so the pattern can serve for every entry of a walk. An empty result means the
  // name could not be set; callers must check for it before they delete anything.
  VFileName full(pattern);
  if (full.SetPart(NAM_CODE_FILEPART, name) < 1) return std::string();
  return full.GetPath();
}

// One listing through the file services, closed when it goes.
class Listing {
 public:
  // The search fills data_ while handle_ is being initialized, so services_ and data_ must stay
  // declared before handle_. Declared after it, data_ would be cleared again and the first entry
  // lost. The error is saved at once because later calls overwrite the last error.
  explicit Listing(const char* pattern, FINDEX_INFO_LEVELS level = FindExInfoStandard)
      : handle_(services_.__FindFirstFileEx(pattern, level, &data_)) {
    if (!isOpen()) startError_ = GetLastError();
  }
  ~Listing() {
    if (isOpen()) services_.__FindClose(handle_);
  }
  // Not copyable: two owners of one search handle would close it twice.
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool isOpen() const { return static_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE; }
  DWORD startError() const { return startError_; }
  const WIN32_FIND_DATAA& entry() const { return data_; }
  // False at the end (last error ERROR_NO_MORE_FILES) or on failure.
  bool next() { return services_.__FindNextFile(handle_, &data_) != 0; }

 private:
  FileServices services_;
  WIN32_FIND_DATAA data_ = {};
  FileServicesHandle handle_;
  DWORD startError_ = ERROR_SUCCESS;
};

bool nothingThere(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_NO_MORE_FILES;
}

// Attributes are reset first because Windows refuses to delete a read-only file. The result of
// that step is ignored, since the delete itself reports whether the file went.
bool deleteFile(FileServices& services, const std::string& path) {
  services.__SetFileAttributes(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return services.__DeleteFile(path.c_str()) != 0;
}

bool hasWildcard(const char* path) { return std::strpbrk(path, "*?") != nullptr; }

// What a replacing move must not leave changed when it fails: an empty
// directory in the way is removed (a move cannot replace one) and made
// again; a read-only file gets its attributes back.
class DestinationGuard {
 public:
  // Keeps the pointer, not a copy, so the path buffer must outlive the guard. A directory that is
  // not empty is left alone, and the move then fails on it. There is no destructor to undo the
  // changes: the caller calls restore() when the move fails.
  explicit DestinationGuard(const char* path) : path_(path) {
    // Asked quietly first: a destination that is not there is the usual case,
    // not a failure to log.
    if (!services_.__PathFileExists(path)) return;
    attributes_ = services_.__GetFileAttributes(path);
    if (attributes_ == INVALID_FILE_ATTRIBUTES) return;
    if (IsDir(attributes_)) {
      if (services_.__PathIsDirectoryEmpty(path) && services_.__RemoveDirectory(path)) removedDirectory_ = true;
    } else if (attributes_ & FILE_ATTRIBUTE_READONLY) {
      // Only the read-only bit is cleared, as a replacing move is denied on such a file;
      // attributes_ keeps the full old value for restore().
      clearedReadOnly_ = services_.__SetFileAttributes(path, attributes_ & ~FILE_ATTRIBUTE_READONLY) != 0;
    }
  }
  // Puts back what was changed; keeps the last error of the failure.
  void restore() {
    const DWORD error = GetLastError();
    if (removedDirectory_) services_.__CreateDirectory(path_, nullptr);
    if (clearedReadOnly_) services_.__SetFileAttributes(path_, attributes_);
    SetLastError(error);
  }

 private:
  FileServices services_;
  const char* path_;
  DWORD attributes_ = INVALID_FILE_ATTRIBUTES;
  bool removedDirectory_ = false;
  bool clearedReadOnly_ = false;
};

// Takes the new name first, as sys_rename does, while the message names the old one first. Two
// entries are logged: the names, then the system's text for the error.
void logRenameFailure(const char* newName, const char* oldName, DWORD error) {
  std::string text = VaultUtilities::formatMessage("Could not rename '%s' to '%s'.", oldName, newName);
  if (text.size() > kNameBuffer - 1) text.resize(kNameBuffer - 1);
  log_show(nullptr, kRenameModule, 4099, text);
  log_show(nullptr, kRenameModule, 4101, GetSysError(error, ""));
}

}  // namespace

// An empty text becomes a lone backslash, so joining "" and "a" gives "\a".
void AddTrailingSlash(std::string& text) {
  if (text.empty() || text.back() != '\\') text += '\\';
}

void RemoveTrailingSlash(std::string& text) {
  if (!text.empty() && text.back() == '\\') text.pop_back();
}

// Looks only at the left side: a right part that starts with a backslash keeps it, and "a" joined
// with "\b" holds two in a row.
std::string& operator/=(std::string& left, const char* right) {
  AddTrailingSlash(left);
  return left += right;
}

std::string& operator/=(std::string& left, const std::string& right) { return left /= right.c_str(); }

std::string operator/(const std::string& left, const char* right) {
  std::string joined(left);
  return joined /= right;
}

std::string operator/(const std::string& left, const std::string& right) { return left / right.c_str(); }

// The trailing backslash is kept: "C:\a\b.txt" gives "C:\a\", and a path without a backslash gives
// an empty string.
std::string GetFileDir(const std::string& path) {
  const std::string::size_type last = path.rfind('\\');
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// Each character of `separators` separates on its own. With "\" as separator, "a\\b\" gives "a",
// "", "b", "" normally, and "a", "b" with skipEmpty. An empty text gives one empty token even with
// skipEmpty.
std::vector<std::string> tokenize(const std::string& text, const std::string& separators, bool skipEmpty) {
  std::vector<std::string> tokens;
  if (text.empty()) return {std::string()};
  std::string::size_type position = 0;
  for (;;) {
    const std::string::size_type separator = text.find_first_of(separators, position);
    const std::string::size_type end = separator == std::string::npos ? text.size() : separator;
    if (!(skipEmpty && end == position)) tokens.push_back(text.substr(position, end - position));
    if (separator == std::string::npos) break;
    position = separator + 1;
    if (skipEmpty) {
      position = text.find_first_not_of(separators, position);
      // Only separators were left: moving to the end makes the next round find an empty token,
      // skip it and stop.
      if (position == std::string::npos) position = text.size();
    }
  }
  return tokens;
}

bool IsDir(unsigned int attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The volume part must equal a reserved word exactly, case included. On false neither output is
// touched; either pointer may be null.
bool IsObject(VFileName& name, std::string* device, std::string* objectPath) {
  const std::string section = name.GetPart(NAM_CODE_VOLUMEPART);
  bool special = false;
  for (const char* object : kSpecialObjects) special = special || section == object;
  if (!special) return false;
  if (device) *device = section;
  if (!objectPath) return true;

  const std::string firstLevel = name.GetPathPart(1, false);
  if (section == "$EXCH$") {
    std::string directory = name.GetPart(NAM_CODE_DIRPART);
    const std::string file = name.GetPart(NAM_CODE_FILEPART);
    if (endsWith(directory, "\\.")) {
      directory.resize(directory.size() - 2);
    } else if (firstLevel.empty() && endsWith(directory, ".")) {
      directory.pop_back();
    }
    if (file.empty() || file == "*" || file == "*.*") {
      *objectPath = directory;
    } else {
      *objectPath = directory.empty() ? file : directory + "\\" + file;
    }
  }
  // $EXCHMAPI$ takes the first level even when it is empty. For the others an empty first level
  // leaves *objectPath alone: the $EXCH$ result from above, or the caller's own text.
  if (section == "$EXCHMAPI$") {
    *objectPath = firstLevel;
  } else if (!firstLevel.empty()) {
    *objectPath = firstLevel;
  }
  return true;
}

// Places `inner` below the first directory level of `base`, its device becoming a directory level:
// first level, device, directory, then file. Throws std::invalid_argument when any part is "." or
// "..", which could lead out of that level.
std::string rebasePath(const char* base, const char* inner) {
  VFileName baseName(base);
  VFileName innerName(inner);
  const char separator = baseName.GetPathSeparator();
  const std::string device = innerName.GetPart(NAM_CODE_VOLUMEPART);
  const std::string directory = innerName.GetPart(NAM_CODE_DIRPART);
  const std::string file = innerName.GetPart(NAM_CODE_FILEPART);
  for (const std::string& part : {device, file}) {
    if (part == "." || part == "..") throw std::invalid_argument(std::string("Path leaves its base: ") + inner);
  }
  // Split at both slashes as well as the base's separator, so a ".." behind either kind is found.
  for (const std::string& level : tokenize(directory, std::string(1, separator) + "\\/", true)) {
    if (level == "." || level == "..") throw std::invalid_argument(std::string("Path leaves its base: ") + inner);
  }
  std::string built = baseName.GetPathPart(1, false);
  built += separator;
  built += device;
  built += separator;
  if (!directory.empty()) {
    built += directory;
    built += separator;
  }
  baseName.SetPart(NAM_CODE_DIRPART, built.c_str());
  baseName.SetPart(NAM_CODE_FILEPART, file.c_str());
  return baseName.GetPath();
}

// Empty unless the name is a special object with at least two directory levels: the object's own
// and the device stored below it.
std::string objectStoragePattern(const std::string& pattern) {
  VFileName name(pattern);
  if (!IsObject(name) || name.GetPathPart(1, false).empty() || name.GetPathPart(2, false).empty()) return std::string();
  return stripPathRoot(pattern.c_str());
}

// The way back from stripPathRoot: the match's device goes in as the second level, below the
// object's first, and its directories follow with exactly one separator between.
std::string objectNameOfMatch(const std::string& pattern, const std::string& found) {
  VFileName object(pattern);
  VFileName match(found);
  const char separator = object.GetPathSeparator();
  std::string directory = separator + object.GetPathPart(1, false) + separator + match.GetPart(NAM_CODE_VOLUMEPART);
  const std::string levels = match.GetPart(NAM_CODE_DIRPART);
  directory += levels.empty() || levels[0] != separator ? separator + levels : levels;
  if (directory.back() != separator) directory += separator;
  object.SetPart(NAM_CODE_DIRPART, directory.c_str());
  object.SetPart(NAM_CODE_FILEPART, match.GetPart(NAM_CODE_FILEPART).c_str());
  return object.GetPath();
}

std::string stripPathRoot(const char* path) {
  VFileName name(path);
  const char separator = name.GetPathSeparator();
  const std::string directory = name.GetPart(NAM_CODE_DIRPART) + separator;
  const std::string first = name.GetPathPart(1, false);
  const std::string second = name.GetPathPart(2, false);
  if (second == ".") return std::string();
  // Counts both levels with a separator after each. For a directory part "store\C\docs", skip is
  // 5+1+1+1 = 8 and "docs\" remains. For "store\C" the separator added above makes the length
  // exactly 8, so no directory is set.
  const std::string::size_type skip = first.size() + 1 + second.size() + 1;
  VFileName inner;
  inner.SetPart(NAM_CODE_VOLUMEPART, second.c_str());
  if (directory.size() > skip) inner.SetPart(NAM_CODE_DIRPART, directory.substr(skip).c_str());
  inner.SetPart(NAM_CODE_FILEPART, name.GetPart(NAM_CODE_FILEPART).c_str());
  return inner.GetPath();
}

// Returns 1 when something was deleted, 0 when nothing matched, -1 on the first failure, with
// earlier deletions already done. A matching directory goes only if it is empty.
int sys_delete(const char* path) {
  char translated[kNameBuffer];
  sys_trans(translated, path);
  Listing listing(translated);
  if (!listing.isOpen()) return nothingThere(listing.startError()) ? 0 : -1;

  FileServices services;
  const VFileName pattern(translated);
  int result = 0;
  do {
    const WIN32_FIND_DATAA& entry = listing.entry();
    if (isDotEntry(entry.cFileName) || !isPlainName(entry.cFileName)) continue;
    const std::string full = entryPath(pattern, entry.cFileName);
    if (full.empty()) continue;
    const bool done =
        IsDir(entry.dwFileAttributes) ? services.__RemoveDirectory(full.c_str()) != 0 : deleteFile(services, full);
    if (done) {
      // An entry that vanished between listing and deletion is no failure, but does not count as
      // deleted either.
      result = 1;
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      return -1;
    }
  } while (listing.next());
  return GetLastError() == ERROR_NO_MORE_FILES ? result : -1;
}

int sys_rename(const char* newName, const char* oldName) {
  char newPath[kNameBuffer];
  char oldPath[kNameBuffer];
  sys_trans(newPath, newName);
  sys_trans(oldPath, oldName);
  // Must come before the guard: for an empty directory renamed to itself, the guard would remove
  // the very source. Names that differ only in case also return 1 with nothing moved.
  if (::strcasecmp(newPath, oldPath) == 0) return 1;
  // A pattern names no single destination: nothing is deleted for it.
  if (hasWildcard(newPath)) {
    logRenameFailure(newName, oldName, ERROR_INVALID_NAME);
    return -1;
  }
  // Checked before the guard is made, so a missing source changes nothing at the destination.
  if (!FileServices().__PathFileExists(oldPath)) {
    logRenameFailure(newName, oldName, ERROR_FILE_NOT_FOUND);
    return -1;
  }
  DestinationGuard destination(newPath);
  if (!FileServices().__MoveFileEx(oldPath, newPath,
                                   MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING)) {
    // Saved first, since restoring and logging make calls that can replace it.
    const DWORD error = GetLastError();
    destination.restore();
    logRenameFailure(newName, oldName, error);
    return -1;
  }
  return 1;
}

// Returns 1 on success, 0 on failure. With `recursive` the content goes, subdirectories included,
// but the directory itself stays for the caller to remove, as the recursive call below does.
// Without it only files are deleted and then the directory, which fails if a subdirectory remains.
int DeleteDir(const char* path, int recursive) {
  if (!path || !*path) return 1;
  std::string directory;
  sys_trans(directory, path);
  std::string pattern = directory;
  AddTrailingSlash(pattern);
  pattern += "*.*";

  FileServices services;
  Listing listing(pattern.c_str());
  if (!listing.isOpen()) {
    const DWORD error = listing.startError();
    // Gone already is done; anything else that cannot be listed is not.
    if (nothingThere(error) && !services.__PathFileExists(directory.c_str())) return 1;
    // An existing directory in which nothing matched counts as empty and goes on to the removal
    // below; other errors end here.
    if (error != ERROR_FILE_NOT_FOUND || !services.__PathIsDirectory(directory.c_str())) return 0;
  } else {
    const VFileName parent(pattern);
    do {
      const WIN32_FIND_DATAA& entry = listing.entry();
      if (isDotEntry(entry.cFileName)) continue;
      // Unlike sys_delete, which skips such a name, this fails: the entry would stay behind and
      // the directory could not be emptied.
      const std::string full = isPlainName(entry.cFileName) ? entryPath(parent, entry.cFileName) : std::string();
      if (full.empty()) return 0;
      if (!IsDir(entry.dwFileAttributes)) {
        if (!deleteFile(services, full)) return 0;
      } else if (recursive) {
        services.__SetFileAttributes(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteDir(full.c_str(), 1) || !services.__RemoveDirectory(full.c_str())) return 0;
      }
    } while (listing.next());
    if (GetLastError() != ERROR_NO_MORE_FILES) return 0;
  }
  if (!recursive) {
    RemoveTrailingSlash(directory);
    services.__SetFileAttributes(directory.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!services.__RemoveDirectory(directory.c_str())) return 0;
  }
  return 1;
}

// Calls `each` per entry, "." and ".." included, until it returns false. No match is not an error;
// a listing that fails to start or breaks off throws FileServicesError.
void forEachMatch(const std::string& pattern, FINDEX_INFO_LEVELS level,
                  const std::function<bool(const WIN32_FIND_DATAA&)>& each) {
  SetLastError(ERROR_SUCCESS);
  Listing listing(pattern.c_str(), level);
  DWORD error = listing.startError();
  if (listing.isOpen()) {
    // Set beforehand so that a stop asked for by `each` ends like a completed listing and does not
    // throw.
    error = ERROR_NO_MORE_FILES;
    while (each(listing.entry())) {
      if (!listing.next()) {
        error = GetLastError();
        break;
      }
    }
  } else if (error == ERROR_FILE_NOT_FOUND || !platform::look_failed(error)) {
    return;  // a path that names no place holds no file either
  }
  if (error != ERROR_NO_MORE_FILES) throw FileServicesError(pattern, error, "Cannot list " + pattern);
}
