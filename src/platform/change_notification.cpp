/*
 * Turns inotify events into a waitable handle that stays signalled until it is re-armed. Opening
 * checks the arguments and the folder, then gives a nonblocking inotify descriptor with one watch
 * to the handle's object. No thread listens for changes: the events stay queued in the kernel
 * until a wait or a re-arm reads them and sets the two flags, which a mutex guards. Closing the
 * descriptor falls to the object's destructor.
 */
#include "platform/change_notification.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>

#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"

namespace platform {
namespace {

constexpr DWORD kKnownFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The folder itself going away ends every wait for it.
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// The kernel's mask is coarser than the filter: file and folder names ask for the same events, and
// so do size and last write. The names are sorted out afterwards by matches; a write that keeps
// the size still satisfies a filter for size.
std::uint32_t inotify_mask(DWORD filter) {
  std::uint32_t mask = IN_ONLYDIR | IN_DELETE_SELF | IN_MOVE_SELF;
  if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) mask |= kNameEvents;
  if (filter & FILE_NOTIFY_CHANGE_ATTRIBUTES) mask |= IN_ATTRIB;
  if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) mask |= IN_MODIFY;
  return mask;
}

// Whether an event is a change of a kind the filter names (inotify cannot
// tell file names from folder names by its mask alone).
bool matches(DWORD filter, const inotify_event& event) {
  if (event.mask & kSelfEvents) return true;
  const bool folder = (event.mask & IN_ISDIR) != 0;
  if (event.mask & kNameEvents) {
    return (filter & (folder ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
  }
  if (event.mask & IN_ATTRIB) return (filter & FILE_NOTIFY_CHANGE_ATTRIBUTES) != 0;
  if (event.mask & IN_MODIFY) return !folder && (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE));
  return false;
}

class ChangeNotificationObject : public HandleObject {
 public:
  ChangeNotificationObject(int fd, DWORD filter) : fd_(fd), filter_(filter) {}
  ~ChangeNotificationObject() override { ::close(fd_); }

  bool waitable() const override { return true; }
  // inotify gives a descriptor, not a futex word: multi-object waits slice.
  bool needs_polling() const override { return true; }
  bool ready() override {
    std::lock_guard<std::mutex> lock(mutex_);
    drain();
    return signalled_;
  }
  // Stays signalled: a wait takes nothing from it.
  WaitOutcome try_acquire() override { return ready() ? WaitOutcome::Acquired : WaitOutcome::NotReady; }
  DWORD wait_one(Deadline deadline) override {
    for (;;) {
      if (ready()) return WAIT_OBJECT_0;
      int timeout = -1;
      if (deadline != Deadline::max()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return WAIT_TIMEOUT;
        // The cast drops the part of a millisecond, so one is added to keep poll from waking
        // early: 2.7 ms left gives 2, and poll waits 3. A wait beyond INT_MAX is cut short, and
        // the loop goes round again.
        timeout = static_cast<int>(std::min<long long>(left + 1, INT_MAX));
      }
      // Polls without the mutex, so that another thread can test or re-arm the object meanwhile.
      // The result is not needed, as the loop reads the events itself.
      struct pollfd p = {fd_, POLLIN, 0};
      ::poll(&p, 1, timeout);
    }
  }

  void rearm() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The kept change becomes the new signal before the queue is read. Events still queued then
    // signal at once if none was kept, or are kept for the next re-arm if one was.
    signalled_ = changed_since_signal_;
    changed_since_signal_ = false;
    drain();
  }

 private:
  // Reads the queued events; the first match signals, later ones are kept
  // for the re-arm. Called under mutex_.
  void drain() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      // The descriptor must be nonblocking: a read that waited here would hold the mutex.
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: nothing queued
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (matches(filter_, *event)) {
          if (signalled_) {
            changed_since_signal_ = true;
          } else {
            signalled_ = true;
          }
        }
        // A name of len bytes, padding included, follows the event, so the step varies; a fixed
        // one would land inside a name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  DWORD filter_;
  std::mutex mutex_;
  bool signalled_ = false;
  bool changed_since_signal_ = false;
};

}  // namespace
}  // namespace platform

HANDLE FindFirstChangeNotificationA(const char* path_name, BOOL watch_subtree, DWORD notify_filter) {
  using namespace platform;
  if (!path_name || notify_filter == 0 || (notify_filter & ~kKnownFilters) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (watch_subtree) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  std::string posix;
  if (!to_posix_path(path_name, posix)) return INVALID_HANDLE_VALUE;
  struct stat st;
  if (::stat(posix.c_str(), &st) != 0) {
    set_last_error_for_path(errno, posix, ErrnoContext::Directory);
    return INVALID_HANDLE_VALUE;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return INVALID_HANDLE_VALUE;
  }
  if (::inotify_add_watch(fd, posix.c_str(), inotify_mask(notify_filter)) < 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    set_last_error_for_path(err, posix, ErrnoContext::Directory);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return insert_handle(std::make_shared<ChangeNotificationObject>(fd, notify_filter));
}

BOOL FindNextChangeNotification(HANDLE change_handle) {
  auto object = platform::find_handle_as<platform::ChangeNotificationObject>(change_handle);
  if (!object) return FALSE;
  object->rearm();
  return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE change_handle) {
  // Checks the kind first, so that a handle of another kind is not removed here.
  if (!platform::find_handle_as<platform::ChangeNotificationObject>(change_handle)) return FALSE;
  return platform::remove_handle(change_handle) ? TRUE : FALSE;
}
