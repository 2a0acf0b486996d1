/*
 * Builds a throwaway smbd setup in a temporary directory, starts it, and takes it down again. The
 * constructor works in strict order: folders, port, smb.conf, password entry, smbd, and last the
 * environment variable, once the port accepts connections. A step that fails leaves its reason in
 * failure_ and returns without throwing, so the destructor still runs and judges by pid_ and
 * directory_ what there is to end or remove. Processes that outlive smbd are found by scanning
 * /proc.
 */
#include "tests/support/samba_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/vault_test_environment.h"

extern char** environ;

namespace vault_test {

namespace {

constexpr const char* kSmbd = "/usr/sbin/smbd";
constexpr const char* kSmbpasswd = "/usr/bin/smbpasswd";

// A loopback port nobody listens on now.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose a port, and getsockname reads back which one. When a
  // step fails the result stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The account's smbd reaches the share through every directory above it.
void makeTraversable(const std::string& path) {
  // Walks up to, but not including, the root: /tmp/a/unc visits /tmp/a/unc, /tmp/a and /tmp.
  // Search permission for group and others is added to the mode each directory has already.
  for (std::filesystem::path at(path); at.has_relative_path(); at = at.parent_path()) {
    struct stat info;
    if (::stat(at.c_str(), &info) == 0) ::chmod(at.c_str(), info.st_mode | S_IXOTH | S_IXGRP);
  }
}

// A /proc file of another process; empty when it cannot be read. A process
// that ends while it is read fails the read with ESRCH, which a stream would
// raise from inside an iterator (and so out of the destructor that asks).
std::string procText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  // A failed read drops what was read before it, so the caller treats the process as gone and does
  // not parse half a line.
  return got < 0 ? std::string() : text;
}

std::string logTail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the last 2000 characters are kept, since the text ends up in a failure message; a log
  // that cannot be opened gives an empty string.
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::string SambaServer::missing() {
  for (const char* program : {kSmbd, kSmbpasswd}) {
    if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
  }
  return std::string();
}

SambaServer::SambaServer(const TestAccount& account, const std::string& server, const std::string& share) {
  char name[] = "/tmp/vault-samba-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why name is a writable array.
  if (!::mkdtemp(name)) {
    failure_ = "mkdtemp failed";
    return;
  }
  // Set only once the directory exists; while it is empty the destructor neither scans for
  // processes nor deletes anything.
  directory_ = name;
  const std::string shared = root() + "/unc/" + server + "/" + share;
  const std::string closed = directory_ + "/closed";
  for (const std::string& made : {shared, closed, directory_ + "/private", directory_ + "/lock", directory_ + "/state",
                                  directory_ + "/cache", directory_ + "/pid", directory_ + "/ncalrpc"}) {
    make_dirs(made);
  }
  ::chmod(shared.c_str(), 0777);
  makeTraversable(shared);
  port_ = freePort();
  const std::string conf = directory_ + "/smb.conf";
  write_file(conf,
             "[global]\n"
             "server role = standalone server\n"
             "workgroup = WORKGROUP\n"
             "netbios name = VAULTTEST\n"
             "interfaces = 127.0.0.1\n"
             "bind interfaces only = yes\n"
             "smb ports = " +
                 std::to_string(port_) +
                 "\n"
                 "disable netbios = yes\n"
                 "load printers = no\n"
                 "printing = bsd\n"
                 "printcap name = /dev/null\n"
                 "disable spoolss = yes\n"
                 "map to guest = never\n"
                 "passdb backend = tdbsam:" +
                 directory_ +
                 "/private/passdb.tdb\n"
                 "private dir = " +
                 directory_ +
                 "/private\n"
                 "lock directory = " +
                 directory_ +
                 "/lock\n"
                 "state directory = " +
                 directory_ +
                 "/state\n"
                 "cache directory = " +
                 directory_ +
                 "/cache\n"
                 "pid directory = " +
                 directory_ +
                 "/pid\n"
                 "ncalrpc dir = " +
                 directory_ +
                 "/ncalrpc\n"
                 "log file = " +
                 directory_ +
                 "/smbd.log\n"
                 "[" +
                 share +
                 "]\n"
                 "path = " +
                 shared +
                 "\n"
                 "read only = no\n"
                 "valid users = " +
                 account.name +
                 "\n"
                 "[closed]\n"
                 "path = " +
                 closed +
                 "\n"
                 "valid users = root\n");
  // With -s smbpasswd reads the new password and its repetition from standard input, hence the two
  // lines. With -c it uses the configuration above, so the entry goes into the private passdb.tdb
  // and not into the system's own.
  if (runProgram({kSmbpasswd, "-c", conf.c_str(), "-a", "-s", account.name.c_str()},
                 account.password + "\n" + account.password + "\n") != 0) {
    failure_ = "smbpasswd failed";
    return;
  }
  const std::string configArgument = "--configfile=" + conf;
  // In the foreground smbd stays the spawned child and does not detach, so pid_ remains the
  // process to signal and to wait for.
  const char* argv[] = {kSmbd, "--foreground", configArgument.c_str(), nullptr};
  // smbd makes a session of its own (its process group is its pid); what
  // it starts on demand (samba-dcerpcd, the rpcd_ helpers) is found by that
  // session or by the configuration it names, and ended with it.
  if (::posix_spawn(&pid_, kSmbd, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    // After a failed spawn the value of pid_ is unspecified; -1 keeps the destructor from
    // signalling a stranger.
    pid_ = -1;
    failure_ = "smbd did not start";
    return;
  }
  // Up to 200 tries 25 ms apart give smbd about 5 seconds to listen.
  for (int tries = 0; tries < 200 && !accepts(port_); ++tries) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // This waitpid has already reaped smbd, so its pid may be used again by another process and
      // must not be kept.
      pid_ = -1;
      failure_ = "smbd ended at once: " + logTail(directory_ + "/smbd.log");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!accepts(port_)) {
    // pid_ stays set here, because smbd still runs and the destructor has to end it.
    failure_ = "smbd does not listen";
    return;
  }
  const std::string address = server + "=127.0.0.1:" + std::to_string(port_);
  ::setenv("VAULT_SMB_SERVERS", address.c_str(), 1);
}

// `folder` must not be empty: an empty string is found in every command line, so every other live
// process would match.
std::vector<pid_t> SambaServer::processesNaming(const std::string& folder, pid_t session) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    const std::string stat = procText(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces and parentheses, so the
    // last ')' ends it. From "812 (a (b) c) S 1 812 812" the fields read are state S, parent 1,
    // group 812 and session 812.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command: state, parent, group, session.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0, sid = 0;
    // Zombies and dead entries have ended already; counting one that another parent has yet to
    // reap would keep the destructor waiting for nothing.
    if (!(fields >> state >> parent >> group >> sid) || state == 'Z' || state == 'X') continue;
    const std::string command = procText(entry.path() / "cmdline");
    // The arguments in cmdline are separated by NUL bytes, which a std::string search passes over.
    // A session of 0 or -1, the latter when smbd never started, leaves the folder as the only
    // criterion.
    if (command.find(folder) != std::string::npos || (session > 0 && sid == session)) found.push_back(pid);
  }
  return found;
}

SambaServer::~SambaServer() {
  if (pid_ > 0) {
    // The whole session first (smbd and the helpers that stayed in it),
    // then whatever else names our configuration; each is waited for.
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!directory_.empty()) {
    // 400 rounds of 25 ms bound the wait to roughly 10 seconds: SIGTERM in the first 200, SIGKILL
    // after that. The list is made anew each round, so a helper started meanwhile is caught too.
    for (int round = 0; round < 400; ++round) {
      const std::vector<pid_t> left = processesNaming(directory_, pid_);
      if (left.empty()) break;
      for (pid_t pid : left) {
        ::kill(pid, round < 200 ? SIGTERM : SIGKILL);
        // Reaped when it is ours; any other is gone once /proc says so.
        ::waitpid(pid, nullptr, WNOHANG);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  if (!directory_.empty()) {
    // The error code keeps remove_all from throwing out of the destructor. Removal comes last,
    // after the processes that write in the directory were told to end.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

}  // namespace vault_test
