#pragma once
// A tmpfs mounted over a folder of the test's VAULT_ROOT: of a few hundred
// KiB for the cases of a full drive (fill() takes all its space but a few
// bytes, drain() gives it back), or larger, a drive whose flushes wait for
// no disk. Unmounted (lazily, so an open handle does not keep it) when the
// object goes, and by the kernel when a killed process ends where it can
// have a mount namespace of its own (one that runs no threads yet). Needs
// root; reason() says why it could not be mounted.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/vault_test_environment.h"

namespace vault_test {

class SmallDrive {
 public:
  SmallDrive(const std::string& mountPoint, int kilobytes) : mountPoint_(mountPoint) {
    if (::unshare(CLONE_NEWNS) == 0) ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0755";
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      reason_ = "mount tmpfs on " + mountPoint_ + ": " + std::strerror(errno);
    }
  }
  ~SmallDrive() {
    if (reason_.empty()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;

  const std::string& reason() const { return reason_; }

  std::uint64_t freeBytes() const {
    struct statvfs facts {};
    if (::statvfs(mountPoint_.c_str(), &facts) != 0) return 0;
    return static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
  }

  // Writes a filler file until the drive refuses, then gives back `leave`
  // bytes (rounded to the drive's pages); true when the drive was filled.
  bool fill(std::uint64_t leave = 0) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'f');
    off_t size = 0;
    ssize_t written;
    while ((written = ::write(fd, block.data(), block.size())) > 0) size += written;
    const bool full = written < 0 && errno == ENOSPC;
    const off_t kept = size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0;
    const bool cut = ::ftruncate(fd, kept) == 0;
    ::close(fd);
    return full && cut;
  }
  void drain() { ::unlink(filler().c_str()); }

 private:
  std::string filler() const { return mountPoint_ + "/filler.space"; }

  std::string mountPoint_;
  std::string reason_;
};

// Drive C of the test in memory, from before anything is written there,
// for tests whose flushes the power-loss layer judges or nothing does: the
// disk's own flushes, thousands in such a test, only make it wait for
// whatever else is writing to that disk. tmpfs flushes as ext4 does to the
// code's eyes. Where it cannot be mounted, the disk serves, and the test
// says so.
inline std::unique_ptr<SmallDrive> driveCInMemory() {
  constexpr int kBoundKiB = 1 << 20;  // a bound, not a size: such a test writes a few MiB
  auto drive = std::make_unique<SmallDrive>(root() + "/drives/c", kBoundKiB);
  if (!drive->reason().empty()) std::printf("drive C on the disk: %s\n", drive->reason().c_str());
  return drive;
}

}  // namespace vault_test
