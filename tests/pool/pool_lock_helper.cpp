// A process that takes, holds and releases pool locks on command, for the
// lock manager's tests between real processes. Commands come one a line on
// standard input, each for a named worker thread (made at its first
// command) that owns one lock manager:
//   W new plain|auto      a new manager for the test task (online table)
//   W lock SPEC [MS]      lock; replies 1, 0 or "E <error text>"
//   W lockmulti SPEC,SPEC... [MS]
//   W trylock SPEC        W unlock SPEC        W lockint SPEC [MS] (auto)
//   W stop NAME           the event NAME (made when missing) ends waits
//   W poll SPEC           (auto) lock SPEC, then poll the task's interrupt
//                         checker until it says stop; replies "interrupted"
//                         once the manager gave its locks back
//   W churn N SPEC,...    N times lockMultiple then unlock; replies the count
//   W foreign-unlock SPEC unlock from a thread that does not own the manager
//   W foreign-delete      destroy the manager from such a thread
//   W hasappend           read the table, reply 1 or 0
//   W tid                 the worker's thread id
//   W delete              destroy the manager (a plain one leaves its locks)
//   W end                 destroy the manager, end the thread
//   W drain               take a change signal left pending, so the next
//                         wait waits for a change to come
//   X dllrun              run as inside a host (maintenance interrupt events)
// SPEC: S:M (pool system), N:M (safeset N), F<hex>:M (pool file), M one of
// R, W, A. Replies are "W> text" lines on standard output, among the log
// lines. The task: see testTask below (the tests use the same).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jobs/vault_command_session.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "pool/auto_unlock_manager.h"
#include "pool/job_interrupted_exception.h"
#include "pool/lock_manager.h"
#include "pool/pool_op_interrupt_checker.h"
#include "tests/pool/pool_lock_task.h"

namespace {

using namespace Pool::Locking;

std::mutex g_out;

void reply(const std::string& worker, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_out);
  const std::string line = worker + "> " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::unique_ptr<LockObject> parseLock(const std::string& spec) {
  const std::size_t colon = spec.find(':');
  if (colon == std::string::npos || colon + 1 >= spec.size()) throw std::runtime_error("bad lock " + spec);
  const char m = spec[colon + 1];
  const LockMode mode = m == 'W' ? WRITE_LOCK : m == 'A' ? APPEND_LOCK : READ_LOCK;
  const std::string what = spec.substr(0, colon);
  if (what == "S") return std::make_unique<PoolSystemLock>(mode);
  if (what[0] == 'F') return std::make_unique<PoolFileLock>(static_cast<std::uint32_t>(std::stoul(what.substr(1), nullptr, 16)), mode);
  return std::make_unique<SafesetLock>(static_cast<std::uint32_t>(std::stoul(what)), mode);
}

std::vector<std::unique_ptr<LockObject>> parseLocks(const std::string& specs) {
  std::vector<std::unique_ptr<LockObject>> locks;
  std::stringstream in(specs);
  for (std::string spec; std::getline(in, spec, ',');) locks.push_back(parseLock(spec));
  return locks;
}

std::vector<const LockObject*> pointers(const std::vector<std::unique_ptr<LockObject>>& locks) {
  std::vector<const LockObject*> out;
  for (const auto& lock : locks) out.push_back(lock.get());
  return out;
}

class Worker {
 public:
  explicit Worker(std::string name) : name_(std::move(name)), thread_([this] { loop(); }) { thread_.detach(); }

  void post(std::vector<std::string> words) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(std::move(words));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::vector<std::string> words;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !commands_.empty(); });
        words = std::move(commands_.front());
        commands_.pop_front();
      }
      if (words[0] == "end") {
        plain_.reset();
        automatic_.reset();
        reply(name_, "ended");
        return;
      }
      try {
        reply(name_, run(words));
      } catch (const std::exception& error) {
        reply(name_, std::string("E ") + error.what());
      }
    }
  }

  LockManager& manager() {
    if (automatic_) return *automatic_;
    if (!plain_) throw std::runtime_error("no manager");
    return *plain_;
  }
  AutoUnlockManager& automatic() {
    if (!automatic_) throw std::runtime_error("no auto-unlock manager");
    return *automatic_;
  }
  DWORD timeout(const std::vector<std::string>& words, std::size_t at) const {
    return words.size() > at ? static_cast<DWORD>(std::stoul(words[at])) : LockManager::INFINITE_TIMEOUT;
  }

  std::string run(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    if (command == "new") {
      plain_.reset();
      automatic_.reset();
      if (words.at(1) == "auto") {
        automatic_ = std::make_unique<AutoUnlockManager>(pool_lock_test::task(), "");
      } else {
        plain_ = std::make_unique<LockManager>();
        plain_->init(pool_lock_test::task(), "");
      }
      return "ok";
    }
    if (command == "tid") return std::to_string(GetCurrentThreadId());
    if (command == "lock") {
      auto lock = parseLock(words.at(1));
      if (automatic_) return automatic_->lock(*lock, timeout(words, 2)) ? "1" : "0";
      return manager().lock(*lock, timeout(words, 2)) ? "1" : "0";
    }
    if (command == "lockint") return automatic().lockWithInterruptEvent(*parseLock(words.at(1)), timeout(words, 2)) ? "1" : "0";
    if (command == "lockmulti") {
      auto locks = parseLocks(words.at(1));
      auto list = pointers(locks);
      const unsigned count = static_cast<unsigned>(list.size());
      if (automatic_) return automatic_->lockMultiple(list.data(), count, timeout(words, 2)) ? "1" : "0";
      return manager().lockMultiple(list.data(), count, timeout(words, 2)) ? "1" : "0";
    }
    if (command == "trylock") {
      auto lock = parseLock(words.at(1));
      if (automatic_) return automatic_->tryLock(*lock) ? "1" : "0";
      return manager().tryLock(*lock) ? "1" : "0";
    }
    if (command == "unlock") {
      auto lock = parseLock(words.at(1));
      if (automatic_) {
        automatic_->unlock(*lock);
      } else {
        manager().unlock(*lock);
      }
      return "done";
    }
    if (command == "stop") {
      HANDLE event = CreateEventA(nullptr, TRUE, FALSE, words.at(1).c_str());
      manager().addFirstStopHandle(event);
      return "ok";
    }
    if (command == "poll") {
      auto lock = parseLock(words.at(1));
      if (!automatic().lock(*lock)) return "0";
      reply(name_, "holding");
      Pool::PoolOpInterruptChecker checker(pool_lock_test::task());
      try {
        for (;;) {
          checker.check();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      } catch (const Pool::JobInterruptedException&) {
        automatic_.reset();
        return "interrupted";
      }
    }
    if (command == "churn") {
      auto locks = parseLocks(words.at(2));
      auto list = pointers(locks);
      const unsigned count = static_cast<unsigned>(list.size());
      unsigned granted = 0;
      for (unsigned long i = std::stoul(words.at(1)); i > 0; --i) {
        if (!manager().lockMultiple(list.data(), count)) continue;
        ++granted;
        manager().unlockMultiple(list.data(), count);
      }
      return std::to_string(granted);
    }
    if (command == "foreign-unlock") {
      auto lock = parseLock(words.at(1));
      LockManager& target = manager();
      std::thread other([&] { target.unlock(*lock); });
      other.join();
      return "done";
    }
    if (command == "foreign-delete") {
      std::thread other([&] {
        plain_.reset();
        automatic_.reset();
      });
      other.join();
      return "done";
    }
    if (command == "drain") {
      manager().waitForLockUpdate(0);
      return "ok";
    }
    if (command == "hasappend") {
      automatic().readLocks();
      return automatic().hasAppendLocks() ? "1" : "0";
    }
    if (command == "delete") {
      plain_.reset();
      automatic_.reset();
      return "done";
    }
    throw std::runtime_error("unknown command " + command);
  }

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::string>> commands_;
  std::unique_ptr<LockManager> plain_;
  std::unique_ptr<AutoUnlockManager> automatic_;
  std::thread thread_;
};

}  // namespace

int main() {
  std::map<std::string, std::unique_ptr<Worker>> workers;
  for (std::string line; std::getline(std::cin, line);) {
    std::stringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words.size() == 2 && words[1] == "dllrun") {
      VaultCommandSession::setDllRun(true);
      reply(words[0], "ok");
      continue;
    }
    if (words[0] == "exit") break;
    if (words.size() < 2) continue;
    auto& worker = workers[words[0]];
    if (!worker) worker = std::make_unique<Worker>(words[0]);
    worker->post(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  std::fflush(stdout);
  ::_exit(0);  // workers may still be waiting: no destructors
}
