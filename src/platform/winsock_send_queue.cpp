// Overlapped sends of platform/winsock.h: one outbound queue per socket and
// one writer thread per process that drains the queues as their sockets
// become writable.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/winsock.h"

namespace {

struct Entry {
  platform::SendTicket ticket;
  std::vector<char> bytes;
  std::size_t offset;  // bytes of this entry already written
  std::uint32_t length;
  WSAEVENT done;
};

struct Queue {
  std::mutex lock;  // held while the queue's descriptor is written
  SOCKET socket;
  std::deque<Entry> entries;
  std::size_t bytes = 0;  // queued and not yet written
  int error = 0;          // the socket failed: every later send fails with it
  bool closed = false;
};

struct Outcome {
  bool finished = false;
  bool forgotten = false;
  std::uint32_t sent = 0;
  int error = 0;
};

struct Sends {
  std::mutex lock;
  std::map<SOCKET, std::shared_ptr<Queue>> queues;
  std::map<platform::SendTicket, Outcome> outcomes;
  platform::SendTicket nextTicket = 1;
  int wakeFd = -1;  // eventfd that wakes the writer when a queue grows
  pid_t writerPid = 0;
};

Sends& sends() {
  static Sends* instance = new Sends;  // the writer thread may outlive static destructors
  return *instance;
}

// Records the end of a send (lock order: queue, then sends) and sets its event.
void finish(Entry& entry, int error) {
  Sends& all = sends();
  {
    std::lock_guard<std::mutex> lock(all.lock);
    auto it = all.outcomes.find(entry.ticket);
    if (it != all.outcomes.end()) {
      if (it->second.forgotten) {
        all.outcomes.erase(it);
      } else {
        it->second.finished = true;
        it->second.sent = static_cast<std::uint32_t>(entry.offset);
        it->second.error = error;
      }
    }
  }
  // A closed event is no longer in the handle table: setting it does nothing.
  if (entry.done) WSASetEvent(entry.done);
}

void failAll(Queue& queue, int error) {
  queue.error = error;
  for (Entry& entry : queue.entries) finish(entry, error);
  queue.entries.clear();
  queue.bytes = 0;
}

// Writes from the front of the queue until the socket would block. The
// caller holds the queue's lock.
void writeQueued(Queue& queue) {
  while (!queue.entries.empty() && !queue.closed) {
    Entry& front = queue.entries.front();
    const ssize_t n = ::send(static_cast<int>(queue.socket), front.bytes.data() + front.offset,
                             front.bytes.size() - front.offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      failAll(queue, platform::wsa_send_error(queue.socket, errno));
      return;
    }
    front.offset += static_cast<std::size_t>(n);
    queue.bytes -= static_cast<std::size_t>(n);
    if (front.offset == front.bytes.size()) {
      front.offset = front.length;  // the whole send, bytes written before it was queued included
      finish(front, 0);
      queue.entries.pop_front();
    }
  }
}

void writerLoop(int wakeFd) {
  Sends& all = sends();
  for (;;) {
    std::vector<std::shared_ptr<Queue>> waiting;
    {
      std::lock_guard<std::mutex> lock(all.lock);
      for (const auto& [s, queue] : all.queues) waiting.push_back(queue);
    }
    std::vector<pollfd> fds{pollfd{wakeFd, POLLIN, 0}};
    std::vector<std::shared_ptr<Queue>> polled;
    for (const auto& queue : waiting) {
      std::lock_guard<std::mutex> lock(queue->lock);
      if (queue->entries.empty() || queue->closed) continue;
      fds.push_back(pollfd{static_cast<int>(queue->socket), POLLOUT, 0});
      polled.push_back(queue);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
    if (fds[0].revents) {
      std::uint64_t count;
      ssize_t got = ::read(wakeFd, &count, sizeof count);
      (void)got;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (!fds[i + 1].revents) continue;
      std::lock_guard<std::mutex> lock(polled[i]->lock);
      writeQueued(*polled[i]);
    }
  }
}

// This process's id, asked of the system once and again only after a fork:
// every send checks it, and the call is not free on a virtual machine.
std::atomic<pid_t> knownPid{0};

pid_t currentPid() {
  static const bool watched = [] {
    ::pthread_atfork(nullptr, nullptr, [] { knownPid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)watched;
  pid_t pid = knownPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    knownPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Starts the writer of this process when there is none (a forked child
// has none of its parent's threads). The caller holds the sends' lock.
void startWriter(Sends& all) {
  const pid_t pid = currentPid();
  if (all.writerPid == pid) return;
  if (all.wakeFd < 0) all.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::thread(writerLoop, all.wakeFd).detach();
  all.writerPid = pid;
}

void wakeWriter(int wakeFd) {
  const std::uint64_t one = 1;
  ssize_t written = ::write(wakeFd, &one, sizeof one);
  (void)written;
}

}  // namespace

namespace platform {

int queue_send(SOCKET s, const char* data, std::uint32_t length, std::size_t bound, WSAEVENT done, SendTicket* ticket,
               std::uint32_t* sent) {
  if (!data && length > 0) return WSAEFAULT;
  Sends& all = sends();
  std::shared_ptr<Queue> queue;
  int wakeFd;
  {
    std::lock_guard<std::mutex> lock(all.lock);
    std::shared_ptr<Queue>& slot = all.queues[s];
    if (!slot) {
      slot = std::make_shared<Queue>();
      slot->socket = s;
    }
    queue = slot;
    startWriter(all);
    wakeFd = all.wakeFd;
  }
  std::lock_guard<std::mutex> lock(queue->lock);
  if (queue->closed) return WSAENOTSOCK;
  if (queue->error) return queue->error;
  std::size_t written = 0;
  if (queue->entries.empty()) {
    while (written < length) {
      const ssize_t n = ::send(static_cast<int>(s), data + written, length - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return wsa_send_error(s, errno);
    }
    if (written == length) {
      *sent = length;
      return 0;
    }
  } else if (queue->bytes > bound) {
    return WSAEWOULDBLOCK;
  }
  Entry entry{0, std::vector<char>(data + written, data + length), 0, length, done};
  {
    std::lock_guard<std::mutex> outcomes(all.lock);
    entry.ticket = all.nextTicket++;
    all.outcomes.emplace(entry.ticket, Outcome{});
  }
  *ticket = entry.ticket;
  queue->bytes += entry.bytes.size();
  queue->entries.push_back(std::move(entry));
  wakeWriter(wakeFd);
  return ERROR_IO_PENDING;
}

bool send_outcome(SendTicket ticket, std::uint32_t* sent, int* error) {
  Sends& all = sends();
  std::lock_guard<std::mutex> lock(all.lock);
  auto it = all.outcomes.find(ticket);
  if (it == all.outcomes.end()) {
    *sent = 0;
    *error = ERROR_INVALID_HANDLE;
    return true;
  }
  if (!it->second.finished) return false;
  *sent = it->second.error ? 0 : it->second.sent;
  *error = it->second.error;
  all.outcomes.erase(it);
  return true;
}

void forget_send(SendTicket ticket) {
  Sends& all = sends();
  std::lock_guard<std::mutex> lock(all.lock);
  auto it = all.outcomes.find(ticket);
  if (it == all.outcomes.end()) return;
  if (it->second.finished) {
    all.outcomes.erase(it);
  } else {
    it->second.forgotten = true;
  }
}

std::size_t queued_send_bytes(SOCKET s) {
  std::shared_ptr<Queue> queue;
  {
    Sends& all = sends();
    std::lock_guard<std::mutex> lock(all.lock);
    auto it = all.queues.find(s);
    if (it == all.queues.end()) return 0;
    queue = it->second;
  }
  std::lock_guard<std::mutex> lock(queue->lock);
  return queue->bytes;
}

void abort_sends(SOCKET s) {
  std::shared_ptr<Queue> queue;
  {
    Sends& all = sends();
    std::lock_guard<std::mutex> lock(all.lock);
    auto it = all.queues.find(s);
    if (it == all.queues.end()) return;
    queue = it->second;
    all.queues.erase(it);
  }
  // Taking the queue's lock waits out a write in progress, so the writer
  // never reaches the descriptor once it is closed (and maybe reused).
  std::lock_guard<std::mutex> lock(queue->lock);
  failAll(*queue, ERROR_OPERATION_ABORTED);
  queue->closed = true;
}

}  // namespace platform
