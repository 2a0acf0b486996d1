#pragma once
// A process of another account that works against root's removal of a
// tree holding a folder of that account's: while the removal is in the
// folder, it swaps the folder for a link to a folder of root's, or removes
// what the folder still holds itself. Also deep trees made as such an
// account. For tests run as root.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/forked_child.h"

namespace vault_test {

// Takes the identity of `account` in a forked child; false when it cannot.
inline bool becomeAccount(const char* account) {
  const passwd* user = ::getpwnam(account);
  return user && ::setgroups(0, nullptr) == 0 && ::setgid(user->pw_gid) == 0 && ::setuid(user->pw_uid) == 0;
}

// Makes `count` empty files "f0" .. "f<count-1>" in `folder`; false when one fails.
inline bool makeNumberedFiles(const std::string& folder, int count) {
  for (int n = 0; n < count; ++n) {
    const int fd = ::open((folder + "/f" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0) return false;
  }
  return true;
}

// How many of the files "f0" .. "f<count-1>" are in `folder`.
inline int numberedFilesIn(const std::string& folder, int count) {
  int found = 0;
  for (int n = 0; n < count; ++n) found += ::access((folder + "/f" + std::to_string(n)).c_str(), F_OK) == 0;
  return found;
}

// Makes, as `account` (this process's own when null), `depth` folders of names `nameLength` characters
// long, each in the one before, from the folder `top` (the account's): a
// tree whose full paths pass PATH_MAX. False when it could not.
inline bool makeDeepTreeAs(const char* account, const std::string& top, int depth, std::size_t nameLength) {
  return runInChild([&] {
           if (account && !becomeAccount(account)) return 1;
           int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           const std::string name(nameLength, 'd');
           for (int level = 0; level < depth && at >= 0; ++level) {
             if (::mkdirat(at, name.c_str(), 0755) != 0) return 2;
             const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ::close(at);
             at = next;
           }
           return at >= 0 && ::close(at) == 0 ? 0 : 3;
         }) == 0;
}

enum class TreeAttack {
  SwapForLink,    // the folder exchanged (RENAME_EXCHANGE) with a link to root's folder
  RemoveEntries,  // what the folder still holds, and then the folder, removed by the account
};

// The process: as `account` it makes `folder` (in a folder of its own)
// with `files` files named as makeNumberedFiles names them, and for a swap
// the link `link` to `target` (in another folder of its own on the same
// file system). It ends itself after `seconds`.
class TreeAdversary {
 public:
  struct Plan {
    const char* account;
    TreeAttack attack;
    std::string folder;
    int files;
    std::string link, target;  // for a swap
    unsigned seconds = 60;
  };
  // What against() answers where fanotify cannot hold an open (no
  // CAP_SYS_ADMIN): a swap cannot be timed.
  static constexpr int kNoHold = -3;

  // Returns once the process has made its folder, or has failed (ready() false).
  explicit TreeAdversary(const Plan& plan)
      : plan_(plan), child_([plan](ForkedChild& self) { return run(plan, self); }) {
    ready_ = child_.await_ready();
  }

  bool ready() const { return ready_; }

  // Runs `walk` (a removal of a tree holding the folder) in a child while
  // the process works against it, and puts the walk's answer (or
  // ForkedChild::kHung) in `walked`. The swap comes while the walk's open
  // of the folder is held (fanotify), so that it always falls inside the
  // walk, between the open and the first removal; a removal of entries
  // comes at the walk's first removal in the folder (inotify). Answers 0
  // once the process has made its move, else the step that failed, or
  // kNoHold.
  int against(const std::function<int()>& walk, int& walked) {
    const int seconds = static_cast<int>(plan_.seconds);
    const auto walking = [&walk](ForkedChild&) { return walk(); };
    if (plan_.attack == TreeAttack::RemoveEntries) {
      child_.go();
      ForkedChild walker(walking);
      walked = walker.wait_for(seconds);
      return child_.wait_for(seconds);
    }
    const int hold = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (hold < 0 ||
        ::fanotify_mark(hold, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, plan_.folder.c_str()) != 0) {
      if (hold >= 0) ::close(hold);
      child_.kill();
      child_.wait();
      return kNoHold;
    }
    ForkedChild walker(walking);
    pollfd opened{hold, POLLIN, 0};
    fanotify_event_metadata event{};
    int attacked = 109;
    if (::poll(&opened, 1, seconds * 1000) == 1 &&
        ::read(hold, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
      child_.go();
      attacked = child_.wait_for(seconds);
      const fanotify_response allow{event.fd, FAN_ALLOW};
      if (::write(hold, &allow, sizeof allow) != static_cast<ssize_t>(sizeof allow)) attacked = 110;
      ::close(event.fd);
    }
    ::close(hold);  // lets any open still held go on
    walked = walker.wait_for(seconds);
    return attacked;
  }

 private:
  static int run(const Plan& plan, ForkedChild& self) {
    ::alarm(plan.seconds);
    if (!becomeAccount(plan.account)) return 101;
    if (::mkdir(plan.folder.c_str(), 0755) != 0 || !makeNumberedFiles(plan.folder, plan.files)) return 102;
    if (plan.attack == TreeAttack::SwapForLink) {
      if (::symlink(plan.target.c_str(), plan.link.c_str()) != 0) return 103;
      self.ready_and_wait();
      return ::renameat2(AT_FDCWD, plan.folder.c_str(), AT_FDCWD, plan.link.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 104;
    }
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, plan.folder.c_str(), IN_DELETE) < 0) return 105;
    self.ready_and_wait();
    alignas(inotify_event) char events[4096];
    if (::read(watch, events, sizeof events) <= 0) return 106;
    for (int n = 0; n < plan.files; ++n) {
      if (::unlink((plan.folder + "/f" + std::to_string(n)).c_str()) != 0 && errno != ENOENT) return 107;
    }
    return ::rmdir(plan.folder.c_str()) == 0 || errno == ENOENT ? 0 : 108;
  }

  const Plan plan_;
  ForkedChild child_;
  bool ready_ = false;
};

}  // namespace vault_test
