#pragma once
// Who may write what the vault's processes share: the named objects'
// folder, their entries and mappings, and the lock files under
// $VAULT_ROOT/run. Only root, the account that made a thing and the vault's
// group (VAULT_IPC_GROUP) may. A folder's check does not cover what is made
// in it: a default ACL, a setgid bit and the maker's primary group all hand
// rights down. So whatever is made settles its own group, mode and ACL
// before another process can open it, and whatever is opened is judged
// again for who else may write it.
//
// Every call may run on any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform {

// strerror_r's text for `error`, as the refusals here give their reasons.
std::string errno_text(int error);

// The group VAULT_IPC_GROUP names (a number or a name); false when unset
// or unknown. errno is left as it was.
bool ipc_group_id(gid_t& gid);
// Whether `gid` is a group that may write what the vault shares: root's,
// or the vault's (VAULT_IPC_GROUP).
bool vaults_group(gid_t gid);

// Settles who may write what this process has just made, open as `fd`,
// before any other process can reach it: the group VAULT_IPC_GROUP names
// where this process may give it, no ACL inherited from its folder, and the
// mode `mode` (0660, 0770), its group bits kept only where its group is the
// vault's, or root's where `root_group`; else the owner alone may. 0, or the
// errno of the step that failed.
int settle_shared(int fd, mode_t mode, bool root_group);

// What counts of what another account may do with a shared file: write
// it (an entry: whoever writes it may take its locks from their holders),
// or open it at all (a lock file: whoever opens it may hold its locks).
enum class Reach { Write, Open };

// Why the file open as `fd` (`st`) lets another account than root, its
// owner and this process's, or another group than the vault's, `reach` it
// (its mode bits and its ACL); or belongs to an account that could not have
// made it in a folder that `folder_owner` and the vault's groups write. As
// "lets account 4242 write it (its ACL), ...". Empty when none may.
std::string foreign_access(int fd, const struct stat& st, uid_t folder_owner, Reach reach);

// Where a folder stands: on the way to the entries' folder, or that folder.
enum class FolderRole { Above, Entries };

// Why the folder open as `fd` (`st`) lets an account other than the
// vault's write in it or remove what another of the vault's accounts made,
// or hands the right to write what is made in it to another; empty when it
// does not. The mode bits, the ACL and the sticky bit count. Above the
// entries, a sticky bit (/tmp, /dev/shm) is enough: others may add names
// there, but not rename or remove ours. On the entries' folder, a sticky
// bit is refused where another account or group may write it (a vault
// process could not remove an entry another of the vault's accounts made,
// and the name would stay taken), and so are a default ACL that lets
// another write what is made in it and a setgid bit for another group.
std::string unsafe_folder(int fd, const struct stat& st, FolderRole role);

// Links the unnamed file open as `fd` (O_TMPFILE) at `name` of `folder`;
// 0, or -1 with errno set (EEXIST where the name is taken).
int link_at_name(int fd, int folder, const std::string& name);

// Opens the vault's shared file `name` in the folder at `folder`, making
// the folder (0770) and the file (0660) where missing, each settled as
// settle_shared does before another process can open it; a file is linked
// at its name only once settled. What is found is judged: a folder that
// another account may write, or a file that another may open, is refused.
// The descriptor (read-write), or -1 with errno set (EACCES for what
// another may reach).
int open_shared_file(const std::string& folder, const char* name);

}  // namespace platform
