#pragma once
// The shared memory behind a named kernel object. A name such as
// "Global\X" becomes the POSIX shared memory object "/<VAULT_IPC_PREFIX>X"
// (characters outside [A-Za-z0-9._-] escaped), created with mode 0660 and
// the group of VAULT_IPC_GROUP when set. The segment starts with a header
// that records the object's kind and the processes holding handles to it;
// the last holder to close it, or the first to notice that every other
// holder has died, removes the name, so nothing outlives its users. To
// notice it, each process at its first named object looks over the entries
// of its VAULT_IPC_PREFIX (none when the prefix is empty) and removes those
// whose recorded holders have all gone, never one a live process holds.
// Objects without a name live in anonymous shared memory.
//
// An entry found already made is used only when it is the vault's own: a
// regular file made by root or by the process's own account that no other
// account may write, judged on the open descriptor before anything of it is
// mapped. Any other is removed and made anew where this process may remove
// it (root: logged as a warning of the source "VaultObjects"), else refused
// with ERROR_ACCESS_DENIED (named_object_reason names it); the look over
// the entries passes it by. A holder or a lock owner is judged gone only as
// known_gone allows (process.h): one of another PID namespace is waited for.

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/robust_mutex.h"
#include "platform/win_types.h"

namespace platform {

// Why this thread's last named object call was refused with `error`: the
// entry in /dev/shm it found and what is wrong with it. Empty when that call
// said nothing more, or was refused with another error.
std::string named_object_reason(DWORD error);

enum class ObjectKind : std::uint32_t { Mutex = 1, Event = 2, Semaphore = 3, Mapping = 4 };

class SharedSegment {
 public:
  // Creates (when `create`) or opens the object `name` of `kind`. `init`
  // fills the payload of a new object, which starts zeroed. A null or empty
  // name makes an unnamed object. Returns null with the last error set:
  // ERROR_FILE_NOT_FOUND (open of an absent name), ERROR_INVALID_HANDLE (the
  // name belongs to an object of another kind), ERROR_PATH_NOT_FOUND (a
  // backslash after the namespace), ERROR_FILENAME_EXCED_RANGE,
  // ERROR_ACCESS_DENIED (also for an entry that is not the vault's own).
  // `existed` tells whether the object was there.
  static std::shared_ptr<SharedSegment> open(const char* name, ObjectKind kind, bool create, std::uint64_t payload_size,
                                             const std::function<void(void*)>& init, bool& existed);

  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  void* payload() const { return payload_; }
  std::uint64_t payload_size() const { return payload_size_; }
  // Offset of the payload in the descriptor (for further views of it).
  std::uint64_t payload_offset() const;
  int fd() const { return fd_; }

  // The POSIX shared memory name for a Windows object name; false with the
  // last error set as for open.
  static bool posix_name(const std::string& windows_name, std::string& out);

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
  SharedSegment() = default;
  // Gives up this handle's place in the holder table; once.
  void drop_holder();
  void release();

  std::string posix_name_;  // empty for unnamed objects
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t mapped_size_ = 0;
  void* payload_ = nullptr;
  std::uint64_t payload_size_ = 0;
  std::int32_t pid_ = 0;  // the process that registered as holder
};

// Gives a new object shared by the vault's processes (a segment, a lock
// file) the group of VAULT_IPC_GROUP, when set and ours to give.
void apply_ipc_group(int fd);
// The group VAULT_IPC_GROUP names (a number or a name); false when unset
// or unknown.
bool ipc_group_id(gid_t& gid);

// Initialises a process-shared robust mutex in shared memory.
bool init_shared_robust_mutex(pthread_mutex_t* mutex);

}  // namespace platform
