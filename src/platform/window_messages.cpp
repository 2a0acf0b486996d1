/*
 * Gives each window a message queue that any thread can fill, with an eventfd whose count follows
 * the queue's length so that poll can watch it. A socket is tied to a window by a thread that
 * waits for the socket or a cancel signal and posts through the same call as other senders. These
 * threads are kept in one map under its own mutex, apart from the queues' mutexes.
 */
#include "platform/window_messages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/last_error.h"

namespace {

// The mutex guards the messages and also covers reads and writes of the descriptor, so that count
// and queue change together.
struct MessageQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<MSG> messages;
  int descriptor = -1;  // an eventfd counting the waiting messages
};

MessageQueue* queueOf(HWND window) { return static_cast<MessageQueue*>(window); }

// One watcher per socket. `cancel` wakes its poll; the thread posts at most once.
struct Watcher {
  int cancel = -1;
  std::thread thread;
};

std::mutex& watchersMutex() {
  static std::mutex m;
  return m;
}
std::map<SOCKET, std::unique_ptr<Watcher>>& watchers() {
  static std::map<SOCKET, std::unique_ptr<Watcher>> w;
  return w;
}

// Wakes, joins, then closes: closing first could let the descriptor's number be reused while the
// thread still polls it. A thread that has already posted is still joinable and must come through
// here too, as destroying a joinable std::thread ends the process.
void stopWatcher(std::unique_ptr<Watcher> watcher) {
  if (!watcher) return;
  const std::uint64_t one = 1;
  (void)!::write(watcher->cancel, &one, sizeof one);
  watcher->thread.join();
  ::close(watcher->cancel);
}

void watch(SOCKET s, int cancel, HWND window, UINT message) {
  pollfd fds[2] = {{static_cast<int>(s), POLLIN, 0}, {cancel, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The cancel descriptor is tested before the socket, so nothing is posted when both are ready.
    if (ready < 0 || (fds[1].revents & POLLIN)) return;
    // Any event counts, POLLHUP and POLLERR included, so a closed peer is reported like data.
    if (fds[0].revents) break;
  }
  PostMessage(window, message, static_cast<WPARAM>(s), FD_READ);
}

}  // namespace

namespace platform {

HWND create_message_window() {
  auto queue = std::make_unique<MessageQueue>();
  // Non-blocking, so that the read in wait_message cannot hang on a zero count while it holds the
  // mutex.
  queue->descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (queue->descriptor < 0) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  return queue.release();
}

// Watchers keep the window's bare address, so cancel those that post to it first.
void destroy_message_window(HWND window) {
  MessageQueue* queue = queueOf(window);
  if (!queue) return;
  ::close(queue->descriptor);
  delete queue;
}

int message_window_descriptor(HWND window) { return window ? queueOf(window)->descriptor : -1; }

BOOL wait_message(HWND window, MSG* message, DWORD timeoutMs) {
  MessageQueue* queue = queueOf(window);
  if (!queue || !message) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::unique_lock<std::mutex> lock(queue->mutex);
  // Tested before sleeping and after each wake-up, so earlier messages are found at once and
  // spurious wake-ups are ignored.
  auto waiting = [queue] { return !queue->messages.empty(); };
  if (timeoutMs == INFINITE) {
    queue->posted.wait(lock, waiting);
  } else if (!queue->posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), waiting)) {
    return FALSE;
  }
  *message = queue->messages.front();
  queue->messages.pop_front();
  std::uint64_t one = 0;
  // Takes one count off the descriptor (EFD_SEMAPHORE is not set, so read all and put back the rest).
  if (::read(queue->descriptor, &one, sizeof one) == sizeof one && one > 1) {
    // With three messages waiting, read returns 3 and clears the counter, then 2 goes back for the
    // two left.
    const std::uint64_t rest = one - 1;
    (void)!::write(queue->descriptor, &rest, sizeof rest);
  }
  return TRUE;
}

}  // namespace platform

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  MessageQueue* queue = queueOf(window);
  if (!queue) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->messages.push_back(MSG{window, message, wParam, lParam});
    const std::uint64_t one = 1;
    (void)!::write(queue->descriptor, &one, sizeof one);
  }
  queue->posted.notify_one();
  return TRUE;
}

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
  if (s == INVALID_SOCKET || ::fcntl(static_cast<int>(s), F_GETFD) < 0) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  const bool cancel = message == 0 || events == 0;
  if (!cancel && (!window || (events & ~FD_READ) != 0)) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  // Held through the join below; that cannot deadlock on this mutex, because watch never takes it.
  std::lock_guard<std::mutex> lock(watchersMutex());
  auto found = watchers().find(s);
  if (found != watchers().end()) {
    std::unique_ptr<Watcher> old = std::move(found->second);
    watchers().erase(found);
    stopWatcher(std::move(old));
  }
  if (cancel) return 0;
  auto watcher = std::make_unique<Watcher>();
  // On failure the socket is left unwatched, as its old watcher is already gone.
  watcher->cancel = ::eventfd(0, EFD_CLOEXEC);
  if (watcher->cancel < 0) {
    platform::set_wsa_error_from_errno(errno);
    return SOCKET_ERROR;
  }
  watcher->thread = std::thread(watch, s, watcher->cancel, window, message);
  watchers()[s] = std::move(watcher);
  return 0;
}
