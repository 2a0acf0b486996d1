#pragma once
// Windows path text to POSIX paths under $VAULT_ROOT:
//   C:\dir\file          -> $VAULT_ROOT/drives/c/dir/file
//   \\server\share\x     -> $VAULT_ROOT/unc/server/share/x
//   \\?\C:\x, \\?\UNC\s\h\x   long-path forms of the same
// Relative names resolve against the process's current directory. A name
// not found as written is matched case-insensitively, as Windows does, and
// ".." never climbs above a drive or share root.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/folder_index.h"
#include "platform/folder_lock_file.h"
#include "platform/win_types.h"

namespace platform {

struct WindowsPath {
  enum class Kind { Drive, Unc };
  Kind kind = Kind::Drive;
  char drive = 'c';                     // lower case, for Kind::Drive
  std::string server;                   // for Kind::Unc
  std::string share;                    // for Kind::Unc
  std::vector<std::string> components;  // normalised: no ".", "..", empty

  // "C:\a\b" or "\\server\share\a\b"; a root ends in a backslash.
  std::string to_windows() const;

  // The same place: the fields of the other kind do not count.
  bool operator==(const WindowsPath& other) const;
  bool operator!=(const WindowsPath& other) const { return !(*this == other); }
};

// Parses and normalises a Windows path; false with the last error set
// (ERROR_INVALID_NAME, ERROR_BAD_PATHNAME, ERROR_FILENAME_EXCED_RANGE).
bool parse_windows_path(const std::string& text, WindowsPath& out);

// The full Windows path of `text` (GetFullPathName); false with the last error set.
bool full_windows_path(const std::string& text, std::string& out);

// The POSIX path for a Windows path. Existing components are matched
// case-insensitively; the drive or share must exist (ERROR_PATH_NOT_FOUND,
// ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME otherwise). A name or folder that
// cannot be looked at (a look or listing failing but with ENOENT or
// ENOTDIR: a FUSE or network mount whose server is gone) fails the mapping
// with its own error (errno left as the look's), never as one not there.
bool to_posix_path(const std::string& text, std::string& out);
// The same; `exists` tells whether the whole path was found.
bool to_posix_path(const std::string& text, std::string& out, bool& exists);
// The same for a path parsed already; `seen`, when given and the look-up made
// an lstat of the whole path, gets what it found (else its st_mode is 0).
bool to_posix_path(const WindowsPath& path, std::string& out, bool& exists, struct stat* seen);
// The same for a name about to be made: its folder is resolved, the last name
// stays as written, for FolderCreateLock::find_twin to look up under the lock.
bool to_posix_path_of_new(const std::string& text, std::string& out);
// The same with the folder too as written, without a look at the disk: for a
// caller that opens the folder (a FolderCreateLock) and maps the name with
// to_posix_path_of_new only where that fails. False where it cannot be (a
// share's path, or none that parses).
bool written_path_of_new(const std::string& text, std::string& out);
// Whether a mapping failed with `error` because a name on the way could not
// be looked at, rather than because the place is not there or names no
// place of these file systems (a bad name, another provider's "cloud:"
// path). A caller that passes over what it cannot map refuses this.
bool look_failed(DWORD error);

// Held while a new name is checked for twins in another case and made (by a
// create, a rename into the folder or a change of case), so that two threads
// or processes of the platform never make two names differing only in case.
// Locks the folder of `posix_path` (FolderLockFile). Where that lock cannot
// be had, nothing is locked and the create fails: find_twin answers -1 with
// its errno (shared_file_reason says why). Nothing else is waited for while
// held.
class FolderCreateLock {
 public:
  explicit FolderCreateLock(const std::string& posix_path);
  ~FolderCreateLock();
  // Once locked: the name as stored if a twin in another case was made
  // meanwhile; 1 when the name is there in some case, 0 when it is not, -1
  // with errno set when the folder could not be looked at (no twin may be
  // made then).
  int find_twin(std::string& posix_path);
  // Whether the folder is there, and so is locked.
  bool held() const { return held_; }
  // The errno of a lock that could not be had; 0 where none failed.
  int error() const { return error_; }
  FolderCreateLock(const FolderCreateLock&) = delete;
  FolderCreateLock& operator=(const FolderCreateLock&) = delete;

 private:
  FolderLockFile shared_;
  struct stat folder_ = {};  // the folder as found just before it was locked
  bool held_ = false;
  int error_ = 0;
};

// A create, delete or rename of one name made by the platform itself, so that
// the folder's name index follows it without reading the folder again.
// Made just before the change; added() or removed() just after it succeeded.
class FolderChange {
 public:
  explicit FolderChange(const std::string& posix_path);
  void added() { change_.added(); }
  void removed() { change_.removed(); }
  // This name was renamed to `target`'s (which may have existed).
  void moved_to(FolderChange& target) { change_.moved_to(target.change_); }
  // Once the name is made: whether it surely still names what was made
  // (FolderIndexes::Change::untouched).
  bool untouched() { return change_.untouched(); }

 private:
  FolderIndexes::Change change_;
};

// One folder or file on the way to a place, by its identity (device and
// inode, links followed), with the names that lead from it down to the
// place, folded as the look-ups fold them (none for the place itself).
struct PlaceStep {
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> below;
};
// The steps of a Windows path that are there: the folder of its drive or
// share first, then one per name down to the deepest that is there, the
// place itself last when it is there. Two spellings that pass one folder,
// however they reach it (a link, a share, a bind mount, letter case), give
// it as one step with one name below it; a folder made later leaves the
// steps above it as they were. False with the last error set where the path
// does not parse or map.
bool place_steps(const std::string& text, std::vector<PlaceStep>& out);
// Whether the Windows paths `a` and `b` name one file or folder that is
// there, by its device and inode, links followed: whatever the spelling.
bool same_place(const std::string& a, const std::string& b);

// The process's current directory, a full Windows path ("C:\" at start).
std::string current_directory();
// Sets it after checking it names an existing directory; false with the last error set.
bool set_current_directory(const std::string& text);

// Longest component and longest path we accept.
constexpr std::size_t kMaxComponentLength = 255;
constexpr std::size_t kMaxPathLength = 32767;

}  // namespace platform
