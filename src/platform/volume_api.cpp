/*
 * Answers the Windows volume calls from folders under the vault's root: a one-letter directory in
 * drives is a drive, and a text file of the same letter in volumes may give its type, medium,
 * flags and mount points. Names from callers become letters in letterOf, and letters become facts
 * through one shared cache, which inotify reports empty when something changes. Listing volumes
 * takes a snapshot of the letters into a handle, which FindNextVolumeA steps through and
 * FindVolumeClose removes.
 */
#include "platform/volume_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/fork_count.h"
#include "platform/folder_listing.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"

namespace {

const char kVolumePrefix[] = "\\\\?\\Volume{";

// The letter's character code fills the first eight hex digits: 'c' is 0x63 and gives
// \\?\Volume{00000063-0000-0000-0000-000000000000}\. letterOf undoes this, so the two must change
// together.
std::string volumeName(char letter) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%08x-0000-0000-0000-000000000000}\\", kVolumePrefix,
                static_cast<unsigned>(static_cast<unsigned char>(letter)));
  return name;
}

// The letters of the drive directories, in order (none before any is
// made); false with errno set where their folder cannot be listed whole.
bool driveLetters(std::vector<char>& letters) {
  platform::FolderListing listing(platform::vault_root() + "/drives");
  while (const dirent* entry = listing.next()) {
    const char letter = entry->d_name[0];
    // Only single lower-case letters count; "." and ".." fail the test as well.
    if (entry->d_name[1] == '\0' && letter >= 'a' && letter <= 'z') letters.push_back(letter);
  }
  std::sort(letters.begin(), letters.end());
  // A missing folder means no drives yet and counts as success. errno carries the result to the
  // callers, so nothing may disturb it before they read it.
  errno = listing.error() == ENOENT ? 0 : listing.error();
  return errno == 0;
}

// The letters of the drive directories, or none where they cannot be told.
std::vector<char> driveLetters() {
  std::vector<char> letters;
  if (!driveLetters(letters)) letters.clear();
  return letters;
}

// The defaults stand for a drive without a file, and for each line its file leaves out: a fixed,
// writable drive with its medium in.
struct VolumeFacts {
  UINT type = DRIVE_FIXED;
  bool medium = true;
  bool readOnly = false;
  bool system = false;
  std::vector<std::string> mounts;
};

VolumeFacts readFactsFile(const std::string& root, char letter) {
  VolumeFacts facts;
  // Mostly there is no such file: one failed open, no stream set up.
  const int fd = ::open((root + "/volumes/" + letter).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return facts;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  // Flags count only when the whole line matches, and unknown lines are passed over. Of several
  // type= lines the last wins, while mount= lines add up in file order.
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 5, "type=") == 0) facts.type = static_cast<UINT>(std::strtoul(line.c_str() + 5, nullptr, 10));
    if (line.compare(0, 6, "mount=") == 0) facts.mounts.push_back(line.substr(6));
    if (line == "medium=0") facts.medium = false;
    if (line == "readonly=1") facts.readOnly = true;
    if (line == "system=1") facts.system = true;
  }
  return facts;
}

// The facts of each drive as last read, kept until the kernel reports a
// change of the facts folder or of its name in the root, whoever made it:
// they are asked at every open for writing, and change seldom. Where no
// reports can be had, the file is read each time.
class FactsCache {
 public:
  // What `answer` takes of the drive's facts, under the cache's lock: an
  // open for writing asks only one flag, without a copy of the rest.
  template <class Answer>
  auto get(char letter, Answer answer) {
    const std::string root = platform::vault_root();
    std::lock_guard<std::mutex> lock(mutex_);
    // A forked child shares the inotify queue, where a report read by one process is gone for the
    // other, so it sets up its own.
    if (root != root_ || forks_ != platform::forks_so_far()) follow(root);  // a child's reports are its parent's
    if (reports_ < 0 || !unchanged()) {
      known_.clear();
      if (reports_ >= 0) follow(root);  // a new facts folder is watched from now on
      // Without reports nothing may be kept. A failed setup is not tried again until the root or
      // the fork count changes.
      if (reports_ < 0) return answer(readFactsFile(root, letter));
    }
    auto it = known_.find(letter);
    // The defaults of a drive without a file are kept too, so its failed open is not repeated; a
    // file made later is reported as a new name.
    if (it == known_.end()) it = known_.emplace(letter, readFactsFile(root, letter)).first;
    // `answer` runs under the lock: it must not call back into the cache, and must not keep a
    // reference to the facts, which the next change discards.
    return answer(it->second);
  }

 private:
  // Watches the root and its facts folder (which may be missing); before
  // anything is read, so no change falls between.
  void follow(const std::string& root) {
    // Closing the descriptor drops its watches with it. In a forked child this closes only the
    // child's copy, and the parent's watches stay.
    if (reports_ >= 0) ::close(reports_);
    known_.clear();
    root_ = root;
    forks_ = platform::forks_so_far();
    // Non-blocking, so that unchanged() can read the queue until it is empty without waiting for
    // the next report.
    reports_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (reports_ < 0) return;
    constexpr std::uint32_t kNames = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // The root is watched too because a missing facts folder cannot be: its making, or its return
    // after a move, shows up here as a name.
    root_watch_ = ::inotify_add_watch(reports_, root.c_str(), kNames | kSelf);
    const int facts_watch = ::inotify_add_watch(reports_, (root + "/volumes").c_str(),
                                                kNames | kSelf | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
    // A missing facts folder is fine, as the root's watch will tell of it. Any other failure would
    // let changes pass unseen, so the cache gives up on reports.
    if (root_watch_ < 0 || (facts_watch < 0 && errno != ENOENT)) {
      ::close(reports_);
      reports_ = -1;
    }
  }

  // Whether no report came since the last call that matters to the facts.
  bool unchanged() {
    // Room for many reports; a read fails if the buffer cannot hold even the next one.
    alignas(inotify_event) char buffer[4096];
    bool same = true;
    // Reads on after a change is seen, so that the reports left in the queue do not empty the
    // cache again at the next call.
    for (;;) {
      const ssize_t n = ::read(reports_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // An empty queue (EAGAIN) is the normal end. Any other error counts as a change, so doubt
      // leads to a fresh read.
      if (n <= 0) return same && (n == 0 || errno == EAGAIN);
      // A report of the root itself has no name and counts as a change. So does a queue overflow,
      // whose watch number -1 is never the root's.
      for (ssize_t at = 0; at < n;) {
        inotify_event report;
        std::memcpy(&report, buffer + at, sizeof report);
        const char* name = buffer + at + sizeof report;
        // In the root only the facts folder's own name counts.
        if (report.wd != root_watch_ || !report.len || std::strcmp(name, "volumes") == 0) same = false;
        // Reports vary in length, and `len` includes the name's padding: "volumes" padded to 16
        // bytes after a 16-byte header makes a step of 32.
        at += static_cast<ssize_t>(sizeof report + report.len);
      }
    }
  }

  std::mutex mutex_;
  std::string root_;
  unsigned forks_ = 0;
  // -1 while no reports can be had; otherwise both watches below the root belong to this
  // descriptor.
  int reports_ = -1;
  int root_watch_ = -1;
  std::map<char, VolumeFacts> known_;
};

FactsCache& factsCache() {
  static FactsCache* cache = new FactsCache();  // outlives static destructors
  return *cache;
}

// Copies all the facts, so the caller may use them after the lock is released.
VolumeFacts readFacts(char letter) {
  return factsCache().get(letter, [](const VolumeFacts& facts) { return facts; });
}

// The drive letter a root or volume name stands for, or 0.
char letterOf(const char* text) {
  if (!text) return 0;
  const std::string name(text);
  char letter = 0;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    letter = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  } else if (name.compare(0, std::strlen(kVolumePrefix), kVolumePrefix) == 0) {
    // strtoul stops at the first dash, so 00000063 gives 0x63, 'c'. Building the name again and
    // comparing refuses whatever differs elsewhere, such as a missing final backslash.
    const unsigned long code = std::strtoul(name.c_str() + std::strlen(kVolumePrefix), nullptr, 16);
    if (code >= 'a' && code <= 'z' && volumeName(static_cast<char>(code)) == name) letter = static_cast<char>(code);
  }
  const std::vector<char> letters = driveLetters();
  // The list holds only 'a' to 'z', so a letter still 0 is not found and 0 comes back, as for a
  // drive that has no directory.
  return std::find(letters.begin(), letters.end(), letter) != letters.end() ? letter : 0;
}

class VolumeSearch : public platform::HandleObject {
 public:
  // Taken once when the search starts: drives made or removed later do not change a search under
  // way.
  std::vector<char> letters;
  std::size_t next = 0;
};

bool copyName(const std::string& name, char* buffer, DWORD length) {
  // The terminator needs room too: a volume name has 49 characters, so 50 bytes are enough and 49
  // are refused.
  if (!buffer || name.size() + 1 > length) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return true;
}

BOOL nextVolume(VolumeSearch& search, char* name, DWORD length) {
  if (search.next >= search.letters.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  if (!copyName(volumeName(search.letters[search.next]), name, length)) return FALSE;
  // Moves on only after the name was copied, so a caller whose buffer was too short can ask again
  // and gets the same volume.
  ++search.next;
  return TRUE;
}

std::atomic<UINT> errorMode{0};

BOOL failWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

bool platform::is_declared_mount_point(const std::string& posix_path) {
  std::string own = posix_path;
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    // Naming the member directly keeps the temporary facts alive for the whole loop; a reference
    // returned by a function called on them would not.
    for (const std::string& mount : readFacts(letter).mounts) {
      std::string posix;
      // A mount that maps to no path here cannot be the one asked about. The rest are compared as
      // text, without trailing slashes.
      if (!platform::to_posix_path(mount, posix)) continue;
      while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
      if (posix == own) return true;
    }
  }
  return false;
}

bool platform::is_write_protected(const char* name) {
  // The order of the tests matters: name[1] is read only once name[0] is a letter, so an empty
  // name is not read past its end.
  if (!name || !std::isalpha(static_cast<unsigned char>(name[0])) || name[1] != ':') return false;
  return factsCache().get(static_cast<char>(std::tolower(static_cast<unsigned char>(name[0]))),
                          [](const VolumeFacts& facts) { return facts.readOnly; });
}

BOOL GetVolumeInformationA(const char* root_path_name, char* volume_name, DWORD volume_name_size, DWORD* serial_number,
                           DWORD* maximum_component_length, DWORD* file_system_flags, char* file_system_name,
                           DWORD file_system_name_size) {
  const char letter = letterOf(root_path_name);
  if (!letter) return failWith(ERROR_PATH_NOT_FOUND);
  // Asked before the directory is, so a drive without a medium reports ERROR_NOT_READY whatever
  // its directory holds.
  if (!readFacts(letter).medium) return failWith(ERROR_NOT_READY);
  struct statvfs facts;
  if (::statvfs((platform::vault_root() + "/drives/" + letter).c_str(), &facts) != 0) {
    return failWith(platform::win_error_from_errno(errno));
  }
  // The label is always empty, yet a buffer given for it must hold the terminator. Outputs passed
  // as null are skipped.
  if (volume_name && !copyName("", volume_name, volume_name_size)) return FALSE;
  if (file_system_name && !copyName("NTFS", file_system_name, file_system_name_size)) return FALSE;
  // Keeps the low 32 bits of the file system's id, all that a serial number has room for.
  if (serial_number) *serial_number = static_cast<DWORD>(facts.f_fsid);
  if (maximum_component_length) *maximum_component_length = static_cast<DWORD>(facts.f_namemax);
  if (file_system_flags) *file_system_flags = 0;
  return TRUE;
}

HANDLE FindFirstVolumeA(char* volume_name, DWORD buffer_length) {
  auto search = std::make_shared<VolumeSearch>();
  if (!driveLetters(search->letters)) {
    platform::set_last_error_from_errno(errno, platform::ErrnoContext::Directory);
    return INVALID_HANDLE_VALUE;
  }
  // With no drives this fails with ERROR_NO_MORE_FILES. The handle is made only after the first
  // name was copied, so a failed call leaves nothing to close.
  if (!nextVolume(*search, volume_name, buffer_length)) return INVALID_HANDLE_VALUE;
  return platform::insert_handle(search);
}

BOOL FindNextVolumeA(HANDLE find_volume, char* volume_name, DWORD buffer_length) {
  // The shared pointer keeps the search alive for this call even if another thread closes the
  // handle meanwhile.
  std::shared_ptr<VolumeSearch> search = platform::find_handle_as<VolumeSearch>(find_volume);
  return search ? nextVolume(*search, volume_name, buffer_length) : FALSE;
}

BOOL FindVolumeClose(HANDLE find_volume) {
  // Looked up by type first, so that a handle of another kind is not removed here.
  if (!platform::find_handle_as<VolumeSearch>(find_volume)) return FALSE;
  return platform::remove_handle(find_volume) ? TRUE : FALSE;
}

UINT GetDriveTypeA(const char* root_path_name) {
  const char letter = letterOf(root_path_name);
  return letter ? readFacts(letter).type : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumePathNamesForVolumeNameA(const char* volume_name, char* path_names, DWORD buffer_length,
                                      DWORD* return_length) {
  const char letter = letterOf(volume_name);
  // letterOf takes drive roots such as "c:\" as well, and only volume names are wanted here. A
  // null name has given no letter, so volume_name[1] is not reached with one.
  if (!letter || volume_name[1] == ':') {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::string list;
  list += static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  list += std::string(":\\") + '\0';
  for (const std::string& mount : readFacts(letter).mounts) list += mount + '\0';
  // Each path ends in a null and one more ends the list: drive c without mounts gives "C:\" and
  // two nulls, 5 characters.
  list += '\0';
  // Set before the size check, so a caller told ERROR_MORE_DATA knows how much to bring.
  if (return_length) *return_length = static_cast<DWORD>(list.size());
  if (!path_names || list.size() > buffer_length) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(path_names, list.data(), list.size());
  return TRUE;
}

UINT SetErrorMode(UINT mode) { return errorMode.exchange(mode); }

DWORD GetLogicalDrives() {
  std::vector<char> letters;
  if (!driveLetters(letters)) {
    platform::set_last_error_from_errno(errno, platform::ErrnoContext::Directory);
    return 0;
  }
  DWORD mask = 0;
  // Bit 0 is drive a: drives a and c give 1 + 4 = 5. With no drives the mask is 0 too, but the
  // last error is then not set here.
  for (char letter : letters) mask |= DWORD{1} << (letter - 'a');
  return mask;
}

UINT GetSystemDirectoryA(char* buffer, UINT size) {
  const std::vector<char> letters = driveLetters();
  char chosen = 0;
  // The first drive marked system=1 wins. Failing that, the loop below takes the first whose
  // directory is on the same device as "/", and C stays where neither finds one.
  for (char letter : letters) {
    if (readFacts(letter).system) {
      chosen = letter;
      break;
    }
  }
  struct stat rootFacts;
  if (!chosen && ::stat("/", &rootFacts) == 0) {
    for (char letter : letters) {
      struct stat facts;
      if (::stat((platform::vault_root() + "/drives/" + letter).c_str(), &facts) == 0 &&
          facts.st_dev == rootFacts.st_dev) {
        chosen = letter;
        break;
      }
    }
  }
  std::string path = "C:\\Windows\\system32";
  if (chosen) path[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(chosen)));
  // The two results count differently: a short or null buffer gets the size needed with the
  // terminator, 20, and success gets the length without it, 19.
  if (!buffer || path.size() + 1 > size) return static_cast<UINT>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<UINT>(path.size());
}
