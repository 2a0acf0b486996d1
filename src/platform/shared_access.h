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

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// strerror_r's text for `error`, as the refusals here give their reasons.
std::string errno_text(int error);

// The group VAULT_IPC_GROUP names (a number or a name); false when unset
// or unknown. errno is left as it was.
bool ipc_group_id(gid_t& gid);
// Whether `gid` is a group that may write what the vault shares: root's,
// or the vault's (VAULT_IPC_GROUP).
bool vaults_group(gid_t gid);
// Whether the account `uid` is one of the vault's: a member of the vault's
// group (its primary group or a supplementary one).
bool vault_member(uid_t uid);

// Settles who may write what this process has just made, open as `fd`,
// before any other process can reach it: the group VAULT_IPC_GROUP names
// where this process may give it, no ACL inherited from its folder, and the
// mode `mode` (0660, 0770), its group bits kept only where its group is the
// vault's, or root's where `root_group`; else the owner alone may. 0, or the
// errno of the step that failed.
int settle_shared(int fd, mode_t mode, bool root_group);

// Gives what this process has just made in a folder of the vault, open as
// `fd` (not O_PATH), in the folder open as `folder`, the group rights of
// `mode` whatever the umask, where its group is the vault's
// (VAULT_IPC_GROUP): handed down by a setgid folder or the maker's own, or
// given here where the folder is the vault's group's and lets it in; a
// folder gets the setgid bit too, to hand the group on. What is of another
// group, or made by a process that knows no vault's group, keeps what it
// was made with. 0, or the errno of the step that failed.
int hand_group_on(int fd, int folder, mode_t mode);

// Makes the folder `name` of the folder open as `folder` with `mode`
// (mkdirat), given the vault's group as hand_group_on gives it. 0, or -1
// with errno set (EEXIST where the name is taken).
int make_folder_in(int folder, const char* name, mode_t mode);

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
// Where `members_own`, a folder may also belong to a member of the vault's
// group (the lock files' folder and those above it, which a service
// account may have made).
std::string unsafe_folder(int fd, const struct stat& st, FolderRole role, bool members_own = false);

// Where a walk to a folder stopped.
struct FolderWalk {
  enum class Stop { None, BadPath, Refused, Failed } stop = Stop::None;
  int error = 0;    // the errno of the call that failed (Failed)
  std::string why;  // what is wrong, to follow the folder's name
  struct stat parent = {};  // the folder that holds the one walked to
};

// Makes the missing folder `name` of `parent`, settled, at its name: 0, or
// an errno with `why` set ("could not be made: ...").
using FolderMaker = std::function<int(int parent, const char* name, std::string& why)>;

// Makes the missing folder `name` of `parent` with `mode`, settled
// (settle_shared; setgid where the vault's group may use it, so that what
// is made in it is that group's) under a temporary name and then renamed
// into place without replacing, so that nobody finds it half made and a
// maker killed on the way leaves nothing at the name. Only the folder made
// here is settled: one another account put at the temporary's name (not
// this account's, not empty, or born before the call) is left as it was, and
// one placed and then found not to be the one made is put back; EACCES
// then. 0 (also where another maker placed one first), or the errno of the
// step that failed with `why` set.
int make_settled_folder(int parent, const char* name, mode_t mode, std::string& why);

// The names of `path` one by one, the empty ones and "." left out ("..",
// kept, is the caller's to judge).
std::vector<std::string> path_names(const std::string& path);

// Why this process may not follow the symbolic link `link` (its lstat) in
// the folder open as `folder` (`folder_st`), as " is a symbolic link of
// ..."; empty where it may. A root process follows only a link root made in
// a folder only root may change, so that no other account (a member of the
// vault's group neither) can lead it elsewhere; another process follows
// only root's links and its own account's.
std::string link_refusal(int folder, const struct stat& folder_st, const struct stat& link);

// Opens the absolute folder `path` by descriptors from "/", each folder
// above it judged by unsafe_folder (Above) and passed through with O_PATH
// (searching it is enough), the last opened to be read and made by `make`
// where missing. Where `follow_links`, a symbolic link on the way is
// followed from the folder that holds it (judged as every other) where
// link_refusal allows, so that the real path is what is walked; else it is
// refused. `setting` names the variable that gives
// the path, `hint` is added where the account may not open or make it. The
// folder's descriptor, or -1 with `walk` telling why. The folder itself is
// the caller's to judge.
int walk_to_folder(const std::string& path, const char* setting, const std::string& hint, bool members_own,
                   bool follow_links, const FolderMaker& make, FolderWalk& walk);

// Links the unnamed file open as `fd` (O_TMPFILE) at `name` of `folder`;
// 0, or -1 with errno set (EEXIST where the name is taken).
int link_at_name(int fd, int folder, const std::string& name);

// Opens the vault's folder of lock files `folder` ($VAULT_ROOT/run), made
// where missing (0770 for the vault's group or root's, else 0700), checked
// as far as it reaches: every folder above it as the named objects' are
// (links followed as walk_to_folder follows them), and the folder itself
// root's, this process's account's or a member's of the vault's group,
// written by no other account, opened by no other (whoever opens it may hold
// the lock its makers take) and handing no right down. What its own account (or root, for root) made
// under older rules (the maker's primary group, an inherited ACL or setgid
// bit, a umask's mode) is given today's group, mode and no ACL in place,
// and the vault's group gets back rights it lacks. A process without
// VAULT_IPC_GROUP cannot tell the vault's group from another: it changes
// only what its own account's primary group, or a setgid folder above that
// does not let that group write, let in, and is refused, naming the
// setting, where another group may write the folder. The descriptor (the
// caller's to close), or -1 with errno and shared_file_reason set.
int open_lock_folder(const std::string& folder);

// Opens the vault's lock file `name` in the folder `folder` (as
// open_lock_folder opens it), made where missing (0660, or 0600 where its
// group is neither root's nor the vault's), settled before it is linked at
// its name, or renamed there without replacing. A file found is judged: one
// that belongs to root, this process's account or the vault's group and
// that no other may open is used, given the vault's group and its rights
// in place where it lacks them and has one name and no bytes, as every
// lock file; one that another account may have opened, or that has
// another name (a hard link) or bytes, and that the vault or root made (or
// seems to), is made again with
// today's rights, under a lock every maker takes and only while no process
// uses it (each user holds a read lock on kUseByte of it while it has it
// open, and makes sure the name still names what it opened); a process
// without VAULT_IPC_GROUP makes again only what no other account could
// write or what its own primary group let in, and is refused otherwise;
// what another account may reach is refused. A wait on another process
// ends after 10 s, naming it. The descriptor (read-write), or -1 with errno
// set (EACCES for what another may reach) and shared_file_reason naming the
// file, who may reach it and the way out.
int open_shared_file(const std::string& folder, const char* name);

// The byte of a lock file that each of its users holds a read lock on,
// past every range that the lock files give out.
constexpr long long kUseByte = 1LL << 62;

// Why this thread's last open_lock_folder or open_shared_file failed; empty
// after one that succeeded.
std::string shared_file_reason();

// Tests: makes lock files as where no unnamed file can be made (O_TMPFILE),
// and calls `hook` at each step of making or remaking one ("made" at its
// temporary name, "settled", "placed"; "remaking" once the old one's users
// are known gone), and of making the folder ("folder made", "folder
// settled"), and waits `wait` at most for another process's hold on a
// lock file or its folder (10 s). (false, nullptr) restores all three.
void set_shared_file_hook(bool without_unnamed, const std::function<void(const char* step)>& hook,
                          std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace platform
