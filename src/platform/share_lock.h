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

#include <cstdint>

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
class ShareGate {
 public:
  explicit ShareGate(int fd);
  ~ShareGate();
  ShareGate(const ShareGate&) = delete;
  ShareGate& operator=(const ShareGate&) = delete;

 private:
  int fd_;
};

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
