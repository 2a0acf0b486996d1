#pragma once
// What an installation made for its rollback, and the proof that what the
// rollback obeys is still that. A backup folder is kept by its identity
// (device, inode, this account's own, 0700) and its place (its path
// without links, as made); a backup file by its identity (this account's
// own, 0600, its size) and a SHA-256 digest of its bytes, all in the
// installer's memory (and a folder's in its restore plan). The rollback
// reaches the folder again from "/" without links, and a file's bytes
// reach their reader only as checked. What another account put in their
// place is refused, naming what it could change.
//
// The folder's identity is what keeps its content: nobody but this account
// may enter a folder of mode 0700, so what lies below it is what this
// account put there.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/remove_tree.h"

namespace Corvell {

// A folder this process made owner-only.
struct MadeFolder {
  std::string place;  // its POSIX path without links; empty where none is recorded
  platform::FileId id;
  bool known() const { return !place.empty(); }
};

// A file made in a MadeFolder.
struct MadeFile {
  MadeFolder folder;
  std::string name;
  platform::FileId id;
  std::uint64_t size = 0;
  std::string digest;  // SHA-256
};

// A path that reaches the folder open at `fd`, whatever its name has become
// meanwhile ("/proc/self/fd/<fd>"): what is made through it lands there.
std::string heldFolder(int fd);

// Makes the folder `posix` (none may be there) owner-only whatever the
// umask: its descriptor, its record in `made`; -1 with errno where it
// cannot, or where what was made is not this account's own folder.
int makeFolder(const std::string& posix, MadeFolder& made);

// Records the file `name` of `folder`, open at `fd`, as it is now: this
// account's own regular file of mode 0600, its bytes read through `fd`.
// Raises std::runtime_error.
MadeFile recordFile(const MadeFolder& folder, const std::string& name, int fd);

// The folder as made, reached from "/" without links: its descriptor.
// Raises std::runtime_error naming `shown` (its Windows path) where
// another folder is there, or none, or it is no longer this account's own
// 0700, saying which folder on the way another account could change.
int reopenFolder(const MadeFolder& made, const std::string& shown);
// The file as made, in its folder as made: its descriptor. Raises as
// reopenFolder does, and where it is another file, no longer this
// account's own 0600, or of another size.
int reopenFile(const MadeFile& made, const std::string& shown);
// Reads the file open at `fd` from its start, handing its bytes to `sink`
// (if given) as they come, and raises where they are not those recorded
// (a std::system_error that `sink` raises passes as it is). What `sink`
// took before a raise is not to be used.
void readRecorded(int fd, const MadeFile& made, const std::string& shown,
                  const std::function<void(const char* bytes, std::size_t size)>& sink = nullptr);

}  // namespace Corvell
