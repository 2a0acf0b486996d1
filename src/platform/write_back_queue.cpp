#include "platform/write_back_queue.h"

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace platform {
namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable done;
  struct Job {
    std::shared_ptr<const void> owner;
    int fd;
  };
  std::deque<Job> jobs;
  // Write-backs queued or running for each owner, and whether one of them
  // is queued and not yet begun.
  struct Count {
    int pending = 0;
    bool waiting = false;
  };
  std::unordered_map<const void*, Count> owners;
  bool running = false;
};

// Whether any write-back was ever queued: closing handles asks nothing
// until then.
std::atomic<bool> g_used{false};

Queue& queue();

// A child of fork has no worker: what its parent had queued or running is
// not its to wait for. The lock is held across the fork so that the child
// gets the queue whole.
void before_fork() { queue().mutex.lock(); }
void after_fork_in_parent() { queue().mutex.unlock(); }
void after_fork_in_child() {
  Queue& q = queue();
  q.jobs.clear();
  q.owners.clear();
  q.running = false;
  q.mutex.unlock();
}

Queue& queue() {
  static Queue* const q = [] {
    auto* made = new Queue;  // outlives static destructors, as the handles do
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made;
  }();
  return *q;
}

void write_back(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void work() {
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  while (!q.jobs.empty()) {
    Queue::Job job = std::move(q.jobs.front());
    q.jobs.pop_front();
    q.owners[job.owner.get()].waiting = false;
    lock.unlock();
    write_back(job.fd);
    lock.lock();
    auto count = q.owners.find(job.owner.get());
    if (count != q.owners.end() && --count->second.pending == 0) q.owners.erase(count);
    job.owner.reset();
    q.done.notify_all();
  }
  q.running = false;
}

}  // namespace

void WriteBackQueue::start(std::shared_ptr<const void> owner, int fd) {
  Queue& q = queue();
  g_used.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(q.mutex);
  Queue::Count& count = q.owners[owner.get()];
  if (count.waiting) return;
  if (!q.running) {
    try {
      std::thread(work).detach();
    } catch (const std::system_error&) {
      if (count.pending == 0) q.owners.erase(owner.get());
      lock.unlock();
      write_back(fd);
      return;
    }
    q.running = true;
  }
  count.waiting = true;
  ++count.pending;
  q.jobs.push_back({std::move(owner), fd});
}

void WriteBackQueue::wait(const void* owner) {
  if (!g_used.load(std::memory_order_relaxed)) return;
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  q.done.wait(lock, [&] { return q.owners.find(owner) == q.owners.end(); });
}

}  // namespace platform
