#pragma once
// Windows share modes across threads and processes, kept as
// open-file-description locks (F_OFD_SETLK) on reserved bytes near the top
// of the 63-bit offset range.
//
// Every open that asks for data access holds shared locks that say "an open
// has access X" (one byte each for read, write and delete) and "an open
// denies X" (one byte for every X its share mode leaves out). A new open may
// proceed when no other open denies an access it asks for and no other open
// has an access its share mode denies. The test and the marking run under a
// whole-file flock of the new descriptor (the gate), so two opens cannot pass
// the test together. The locks belong to the descriptor and vanish with it,
// also when a process dies. Byte-range locks of callers stay below
// kReservedLockOffset.
//
// Any account that may open a file can take an flock on it, and hold it for
// ever: the gate, and every other flock of a file or folder that another
// account may open, is waited for up to a bound, never without one.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/win_types.h"

namespace platform {

// Access and share bits, the values of FILE_SHARE_READ, _WRITE and _DELETE.
constexpr unsigned kShareRead = 1;
constexpr unsigned kShareWrite = 2;
constexpr unsigned kShareDelete = 4;
constexpr unsigned kShareAll = 7;

// The first byte reserved for the share markers; callers' locks end below it.
constexpr std::int64_t kReservedLockOffset = 0x7FFFFFFFFFFFFF00LL;

// Holds the gate of the file open on `fd` while it lives. Opens, deletes and
// renames of one file take it in turn; it is held for a few system calls.
// Where it cannot be had within gate_wait() (another account that may read
// the file holds the flock), it is not held: the caller answers
// ERROR_SHARING_VIOLATION.
class ShareGate {
 public:
  explicit ShareGate(int fd);
  ~ShareGate();
  ShareGate(const ShareGate&) = delete;
  ShareGate& operator=(const ShareGate&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

// Longest the gate is waited for: the vault's own opens hold it for a few
// calls, so a gate still taken after 5 s is held by someone who keeps it.
std::chrono::milliseconds gate_wait();
// Longest any other flock another account may take is waited for (a key
// folder's writers, the event log, the table of network connections): their
// holders write and flush under it, so 10 s.
std::chrono::milliseconds held_lock_wait();
// Tests shorten both; zero restores them.
void set_lock_waits(std::chrono::milliseconds gate, std::chrono::milliseconds held);

// Takes flock `operation` (LOCK_EX or LOCK_SH) of the file open as `fd`,
// waiting `wait` at most: 0, or the errno (ETIMEDOUT once the wait is over).
int flock_within(int fd, int operation, std::chrono::milliseconds wait);

// Which processes hold a lock on the file open as `fd` that covers byte
// `at` (-1: any, an flock included): "process 123, process 456", or where
// none could be seen, why.
std::string lock_holders(int fd, long long at);

// "<what> is held by another process for longer than <wait>: <holders>", for
// an flock of `fd` that flock_within gave up on.
std::string held_too_long_text(const std::string& what, int fd, std::chrono::milliseconds wait);

// With the gate held: whether an open asking for `access` and allowing
// `share` (both sets of the bits above) fits the other opens of the file.
bool share_compatible(int fd, unsigned access, unsigned share);

// With the gate held: records `fd` as such an open. False with errno set.
bool mark_share(int fd, unsigned access, unsigned share);

// With the gate held: both of the above, fewer calls where the share mode
// allows. Answers kShareFits (marked), kShareRefused, or kShareFailed with
// errno set.
enum ShareTake { kShareFits, kShareRefused, kShareFailed };
ShareTake take_share(int fd, unsigned access, unsigned share);

}  // namespace platform
