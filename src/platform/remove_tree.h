#pragma once
// Removing a tree that another account may change while it goes (root
// taking back folders it gave to a service's account). Each folder is
// opened relative to its parent's descriptor without following a link, and
// each entry is removed relative to its folder's descriptor: a link swapped
// in mid-walk is removed as a link and redirects nothing. No full path is
// built, so there is no path length limit; the walk keeps its place on the
// heap and only a few folders open, so no depth exhausts the stack or the
// descriptors. It stays on the file system of the tree's top and never
// enters a mount point, and an entry that is already gone counts as
// removed. A walk that another account keeps busy ends at its time limit.

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

// Which folder: its device and inode as stat gives them.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Which mount a folder lies on, and whether it is the root of one; none
// known where the kernel does not tell.
struct MountFacts {
  std::uint64_t id = 0;
  bool known = false;
  bool root = false;
};

// The mount of the folder open at `fd`.
MountFacts mount_of(int fd);

// How long a walk may go on, by `now` (a test's clock, else the system's).
struct WalkLimit {
  std::chrono::steady_clock::duration longest = std::chrono::minutes(10);
  std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now;
};

// Removes the entry `name` of the folder open at `parent` with everything
// in it; a file or a link there is removed as itself. Answers 0 when it is
// gone, whether or not it was there, else the errno of the step that
// stopped the walk (what it removed so far stays removed):
//   ESTALE     `expected` is given and the top is another folder, or no
//              folder (nothing is removed); or a folder the walk had let go
//              of was moved away meanwhile;
//   EREMOTE    a folder inside it is a mount point, of another file
//              system or a bind mount of the same one (it and the folders
//              holding it stay);
//   ENOTEMPTY  a folder kept gaining entries;
//   ETIMEDOUT  the walk reached its time limit (entries kept coming);
//   EAGAIN     an entry kept changing between folder and file;
//   else what the system said.
int remove_tree(int parent, const std::string& name, const FileId* expected = nullptr,
                const WalkLimit& limit = WalkLimit());

// The same for the tree at the absolute `path`. Its parent is reached as
// the path names it, links included: the caller vouches for the folders
// above the tree.
int remove_tree(const std::string& path, const FileId* expected = nullptr, const WalkLimit& limit = WalkLimit());

}  // namespace platform
