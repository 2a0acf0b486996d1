#include "tests/support/bindfs_view.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loop_ext4.h"
#include "tests/support/run_program.h"

namespace vault_test {

BindfsView::BindfsView(const std::string& folder, std::string mountPoint, const std::string& options)
    : mountPoint_(std::move(mountPoint)) {
  if (::geteuid() != 0) {
    reason_ = "a FUSE mount of the test's own needs root";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = "no /dev/fuse here";
    return;
  }
  const char* bindfs = "/usr/bin/bindfs";
  if (::access(bindfs, X_OK) != 0) {
    reason_ = "bindfs is not installed";
    return;
  }
  ::mkdir(mountPoint_.c_str(), 0755);
  // The server goes to the background once the view is mounted.
  // Over whatever the folder held: the view hides it while it lasts.
  const std::string mountOptions = "nonempty" + (options.empty() ? std::string() : "," + options);
  if (runProgram({bindfs, "-o", mountOptions.c_str(), folder.c_str(), mountPoint_.c_str()}) != 0) {
    reason_ = "bindfs could not show " + folder + " at " + mountPoint_;
    return;
  }
  mounted_ = true;
}

BindfsView::~BindfsView() { unmount(); }

bool BindfsView::unmount() {
  if (!mounted_) return true;
  mounted_ = false;
  return unmountOrDetach(mountPoint_);
}

namespace {

// The process ids of the bindfs servers whose last argument is
// `mountPoint`: the view's own, which went to the background.
std::vector<pid_t> serversOf(const std::string& mountPoint) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    for (std::string::size_type at = 0; at < line.size();) {
      const std::string::size_type nul = line.find('\0', at);
      arguments.push_back(line.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
      at = nul == std::string::npos ? line.size() : nul + 1;
    }
    if (arguments.size() < 2 || arguments.back() != mountPoint) continue;
    const std::string& program = arguments.front();
    if (program.size() >= 6 && program.compare(program.size() - 6, 6, "bindfs") == 0) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  return found;
}

}  // namespace

bool BindfsView::killServer() {
  if (!mounted_) return false;
  const std::vector<pid_t> servers = serversOf(mountPoint_);
  if (servers.size() != 1 || ::kill(servers.front(), SIGKILL) != 0) return false;
  // Its descriptor of /dev/fuse closes as it dies; from then on the kernel
  // answers for it. Ten seconds is far past any exit.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    struct stat seen;
    if (::stat(mountPoint_.c_str(), &seen) != 0 && errno == ENOTCONN) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vault_test
