#pragma once
// The folders under $VAULT_ROOT that the vault's processes (root among
// them) make and write outside the drives: the event log, the registry
// store, the network table, the certificates and keys, the handover
// folder. Another account may lead a path elsewhere (a link put in place
// of a folder, a folder renamed), so each is reached by descriptors from
// "/", as the lock files' folder is: every folder above judged, a link
// followed only where link_refusal (shared_access.h) allows, and what lies
// inside opened from the folder's descriptor without following links.

#include <sys/types.h>

#include <string>

namespace platform {

// Opens the absolute folder `path` to be read (O_RDONLY | O_DIRECTORY),
// walked to from "/" as walk_to_folder walks (the folders above judged,
// a link followed only where link_refusal allows). Where `make`, the
// folders missing from the first missing one down are made with `mode`,
// settled (settle_shared: the vault's group where it has one, no ACL
// handed down; what `mode` lets every account read or search, the group
// may too) under a temporary name and then placed. The walk is kept
// while the path still names the same folder, so that a folder used over
// and over is walked once. The descriptor (the caller's to close), or -1
// with errno set (EACCES where the walk refused, ENOENT, ENOTDIR as an
// open's) and `why` saying which folder is wrong and why.
int open_walked_folder(const std::string& path, mode_t mode, bool make, std::string& why);

// The same for the folder `sub` ("eventlog", "run/handover") of
// $VAULT_ROOT.
int open_vault_folder(const std::string& sub, mode_t mode, bool make, std::string& why);

// Opens the entry `name` of the folder open as `dir` with `flags`
// (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC added, so that neither a link nor a
// FIFO put in its place is followed or waited on), and refuses, with
// ELOOP, a regular file with another name elsewhere (a hard link: written
// through, it would change that file too); O_TRUNC cuts it only once it is
// known to be none. -1 with errno set.
int open_in_folder(int dir, const char* name, int flags, mode_t mode = 0);

// Why open_in_folder refused the entry `name` of `dir` with `error`, to
// follow its name: " is a symbolic link of account 65534 (nobody), which
// is not followed", " has 2 names (a hard link ...)", or ": " and the
// error's text.
std::string refused_entry(int dir, const char* name, int error);

// Removes the entry `name` of the folder open as `dir` where it is a
// leftover of this process's account: a symbolic link is removed as a
// link; a plain file, a socket (without `folder`) or (with `folder`) a
// folder tree is removed only where it is this account's (remove_tree's walk, no link followed); anything
// else is left. 0 (also where it is gone already), or an errno (EPERM: not
// this account's, or not a plain file or folder).
int remove_own_leftover(int dir, const char* name, bool folder);

}  // namespace platform
