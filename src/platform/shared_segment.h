#pragma once
// The shared memory behind a named kernel object. A name such as
// "Global\X" becomes the entry "<VAULT_IPC_PREFIX>L3.X" (characters outside
// [A-Za-z0-9._-] escaped; "L3" the layout's version, so that entries of
// another build never meet this one's) in the folder $VAULT_IPC_DIR
// (default /run/vault-ipc). Only the vault's accounts may write that folder:
// it is made where missing (0700, or 0770 for the group VAULT_IPC_GROUP
// names) and checked at every use (shared_access.h: a folder, not a link,
// root's or the process's own account's, written by no other account and
// by no group but root's or the vault's through its mode bits or its ACL,
// handing no such right down through a default ACL or a setgid bit, sticky
// only where no one but its owner writes it), so nothing in it is judged by
// who made it and nothing is replaced. An entry is writable by root, its
// maker and the vault's group only: its maker gives it its group and mode
// (0660 for root's group or VAULT_IPC_GROUP's, else 0600) and drops what
// ACL it inherited before it is linked at its name, and an open refuses an
// entry another account may write (ERROR_ACCESS_DENIED, naming it and that
// account).
//
// An entry appears whole or not at all: it is made as an unnamed file in
// the folder, its pages reserved (a full file system answers
// ERROR_DISK_FULL, never SIGBUS), set up with its maker as its first holder
// and only then linked at its name; a maker that finds the name taken opens
// that entry and drops its own. Its header records the object's kind, its
// size and the processes holding handles to it. An entry is removed only by
// its last holder, or by the first to notice that every holder has died,
// under the entry's table lock and only while the name still names that
// file. To notice it, each process at its first named object looks over
// the entries of its prefix and removes those whose recorded holders have
// all gone, never one a live process holds. An open waits for an entry's
// holder table for as long as another process holds it, unless given a
// deadline; a close waits a second at most, and past it leaves its place to
// be cleared once its process has ended. Objects without a name live in
// anonymous shared memory.
//
// What is at a name and is no whole entry of this layout (a folder, a
// socket, a link, a file cut short or whose header names more than the file
// holds) is refused and left as it is: ERROR_INVALID_HANDLE or
// ERROR_INVALID_DATA, named_object_reason naming it. A holder or a lock
// owner is judged gone only as known_gone allows (process.h): one of another
// PID namespace is waited for, and a holder table full of such holders
// refuses the open, naming them.

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/futex.h"
#include "platform/robust_mutex.h"
#include "platform/win_types.h"

namespace platform {

// Why this thread's last named object call was refused with `error`: the
// entry or folder it names and what is wrong with it. Empty when that call
// said nothing more, or was refused with another error.
std::string named_object_reason(DWORD error);
// ": " and that reason, or nothing where there is none: a message's end.
std::string named_object_reason_text(DWORD error);

enum class ObjectKind : std::uint32_t { Mutex = 1, Event = 2, Semaphore = 3, Mapping = 4 };

class SharedSegment {
 public:
  // Creates (when `create`) or opens the object `name` of `kind`. `init`
  // fills the payload of a new object, which starts zeroed. A null or empty
  // name makes an unnamed object. Returns null with the last error set:
  // ERROR_FILE_NOT_FOUND (open of an absent name), ERROR_INVALID_HANDLE (the
  // name belongs to an object of another kind, or to no entry at all),
  // ERROR_PATH_NOT_FOUND (a backslash after the namespace),
  // ERROR_FILENAME_EXCED_RANGE, ERROR_ACCESS_DENIED, ERROR_DISK_FULL,
  // ERROR_INVALID_DATA (a damaged entry), ERROR_TOO_MANY_OPEN_FILES (no room
  // in its holder table), ERROR_TIMEOUT (another process held its holder
  // table past `deadline`). `existed` tells whether the object was there.
  // `unmade` is called on the payload that `init` filled where this call's
  // new entry is dropped unlinked, another maker's having come first (a
  // mutex taken in `init` is released there).
  static std::shared_ptr<SharedSegment> open(const char* name, ObjectKind kind, bool create, std::uint64_t payload_size,
                                             const std::function<void(void*)>& init, bool& existed,
                                             Deadline deadline = Deadline::max(),
                                             const std::function<void(void*)>& unmade = nullptr);

  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  void* payload() const { return payload_; }
  std::uint64_t payload_size() const { return payload_size_; }
  // Offset of the payload in the descriptor (for further views of it).
  std::uint64_t payload_offset() const;
  int fd() const { return fd_; }

  // The path of the entry for a Windows object name; false with the last
  // error set as for open.
  static bool entry_path(const std::string& windows_name, std::string& out);

  // Processes recorded as holding the object (tests, diagnostics).
  unsigned holder_count() const;

  // Closes the segment as its destruction does (the holder record, the
  // name once no holder is left, the descriptor) but leaves the mapping to
  // the caller, who unmaps it once nothing in this process refers to it any
  // more. Only then is it handed over: until the holder table's lock is
  // released, it is linked through this mapping.
  struct Mapping {
    void* base;
    std::size_t size;
  };
  Mapping close_keeping_mapping();

  // The lock of the holder table (tests); null for an unnamed object.
  RobustLock* meta_lock() const;

 private:
  enum class Step { Done, Again, Failed };
  SharedSegment() = default;
  static Step failed(DWORD error);
  // Makes the entry and links it at its name; Again where another maker's
  // was linked first.
  Step make(ObjectKind kind, std::uint64_t payload_size, const std::function<void(void*)>& init,
            const std::function<void(void*)>& unmade);
  // Joins the entry open as `fd` as a holder; Again where it was removed
  // meanwhile.
  Step join(int fd, ObjectKind kind, Deadline deadline, uid_t folder_owner);
  // Gives up this handle's place in the holder table; once.
  void drop_holder();
  void release();

  std::string entry_;  // the entry's name in its folder; empty for unnamed objects
  std::string path_;   // the entry's path, as refusals name it
  int folder_ = -1;    // the folder, open for as long as the process runs
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t mapped_size_ = 0;
  void* payload_ = nullptr;
  std::uint64_t payload_size_ = 0;
  std::int32_t pid_ = 0;  // the process that registered as holder
};

// Tests: called with "made" once a new entry is whole, before it is linked
// at its name, with "linked" once it is, and with "marked" once a removal
// has marked an entry deleted, before it unlinks it.
void set_segment_step_hook(const std::function<void(const char* step)>& hook);

// Initialises a process-shared robust mutex in shared memory.
bool init_shared_robust_mutex(pthread_mutex_t* mutex);

}  // namespace platform
