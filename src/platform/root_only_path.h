#pragma once
// What root may take as its own along a path: a walk from "/" by
// descriptors, one name at a time, that tells whether an account other
// than root could change what the path names, by writing the file itself
// or by renaming an entry of a folder on the way (so that the name would
// lead to something of its own). A root process loads a library, takes a
// class's registration or hands a backup to a tool only where nothing did.
//
// Only root may change a file or folder that root owns and that no other
// account and no group but root's may write, through its mode bits or its
// POSIX ACL (whose named entries its group bits bound, as the ACL's mask;
// root's group counts as root's only where the ACL names no one else).
// Only root may rename an entry of a folder that only root may change, or
// an entry of root's in a sticky folder of root's (as /tmp).

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace platform {

// Who besides root may change the file or folder open at `fd` (`st` its
// facts), as a refusal names it: "is account x's", "may be written by
// group y", ...; empty where no one may.
std::string writers_besides_root(int fd, const struct stat& st);

struct RootWalk {
  std::string real;  // the path walked, without links
  // The first file or folder on the way that another account could
  // change or lead elsewhere, and who may ("'/srv' may be written by group
  // vault"); empty where only root could.
  std::string untrusted;
  // A symbolic link the walk would not follow (Links::Trusted), as
  // "'/srv/x' is a symbolic link of account 4242's: ..."; empty where none.
  std::string refused_link;
};

// Which symbolic links a walk follows: none, any, or only those that this
// process may follow (link_refusal, shared_access.h: for root, a link root
// made in a folder only root may change).
enum class Links { None, Any, Trusted };

// Opens what the absolute `path` names, from "/". With `follow_links` a
// link is followed (40 at most), the folder holding it judged as any folder
// on the way; without, a link anywhere fails with ELOOP. Folders on the way
// are opened with O_PATH, so they need only be searchable; the last name
// with `flags` | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC. The descriptor, or -1
// with errno where the path cannot be walked (EAGAIN: an entry changed
// while it was looked at); `walk` says where it led and what another
// account could have changed.
int open_from_root(const std::string& path, bool follow_links, RootWalk& walk, int flags = O_RDONLY);
// The same, following the links `links` names; another link fails the
// walk with ELOOP, `walk.refused_link` naming it.
int open_from_root(const std::string& path, Links links, RootWalk& walk, int flags = O_RDONLY);

}  // namespace platform
