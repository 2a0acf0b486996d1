#include "tests/support/bindfs_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "tests/support/loop_ext4.h"
#include "tests/support/run_program.h"

namespace vault_test {

BindfsView::BindfsView(const std::string& folder, std::string mountPoint) : mountPoint_(std::move(mountPoint)) {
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
  if (runProgram({bindfs, "-o", "nonempty", folder.c_str(), mountPoint_.c_str()}) != 0) {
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

}  // namespace vault_test
