#include "platform/share_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace platform {
namespace {

// Marker bytes: kReservedLockOffset + index.
constexpr int kHasFirst = 0;   // has read, write, delete: 0, 1, 2
constexpr int kDenyFirst = 3;  // denies read, write, delete: 3, 4, 5
constexpr int kMarkerCount = 6;

struct flock range(short type, int first, int count) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kReservedLockOffset + first;
  fl.l_len = count;
  return fl;
}

// Whether another open file description holds a lock on the markers [first, first + count).
bool held_by_other(int fd, int first, int count) {
  struct flock fl = range(F_WRLCK, first, count);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// The marker bytes an open with `access` and `share` holds, as a bit set.
unsigned markers_of(unsigned access, unsigned share) {
  return (access & kShareAll) << kHasFirst | (~share & kShareAll) << kDenyFirst;
}

}  // namespace

ShareGate::ShareGate(int fd) : fd_(fd) {
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

ShareGate::~ShareGate() { ::flock(fd_, LOCK_UN); }

bool share_compatible(int fd, unsigned access, unsigned share) {
  if (!held_by_other(fd, 0, kMarkerCount)) return true;  // nobody else has it open
  for (int bit = 0; bit < 3; ++bit) {
    unsigned x = 1u << bit;
    if ((access & x) && held_by_other(fd, kDenyFirst + bit, 1)) return false;
    if (!(share & x) && held_by_other(fd, kHasFirst + bit, 1)) return false;
  }
  return true;
}

bool mark_share(int fd, unsigned access, unsigned share) {
  unsigned markers = markers_of(access, share);
  // One lock call per run of adjacent marker bytes.
  for (int i = 0; i < kMarkerCount;) {
    if (!(markers & (1u << i))) {
      ++i;
      continue;
    }
    int first = i;
    while (i < kMarkerCount && (markers & (1u << i))) ++i;
    struct flock fl = range(F_RDLCK, first, i - first);
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return false;
  }
  return true;
}

ShareTake take_share(int fd, unsigned access, unsigned share) {
  if ((share & kShareAll) == 0 && (access & kShareAll) != 0) {
    // Denying everything fits only where no other open holds a marker (every
    // such open has some access): one exclusive lock over all of them both
    // tests that and marks this open, seen by the others' tests as before.
    // A descriptor open only for reading cannot hold it: marked one by one.
    struct flock fl = range(F_WRLCK, 0, kMarkerCount);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return kShareFits;
    if (errno == EAGAIN || errno == EACCES) return kShareRefused;
    if (errno != EBADF) return kShareFailed;
  }
  if (!share_compatible(fd, access, share)) return kShareRefused;
  return mark_share(fd, access, share) ? kShareFits : kShareFailed;
}

}  // namespace platform
