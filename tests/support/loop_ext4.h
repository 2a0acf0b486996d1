#pragma once
// An ext4 file system of a test's own: an image file, mkfs.ext4, a loop
// device and a mount. The destructor unmounts it; the loop device lets go
// by itself once unmounted (auto-clear), and the mount lives in the
// process's own mount namespace where one can be had, so a process that
// dies leaves neither behind. Needs root, loop devices and e2fsprogs;
// reason() says which is missing. No GoogleTest here: benchmarks use it too.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/volume_io.h"

namespace vault_test {

class LoopExt4 {
 public:
  // Makes `image` (sparse, `megabytes` long), formats it with 4 KiB blocks
  // and `mkfsOptions`, and mounts it on `mountPoint` (made when missing)
  // with the ext4 options `mountOptions` ("commit=600": no journal commit
  // but those a flush asks for).
  LoopExt4(std::string image, std::string mountPoint, int megabytes, std::vector<std::string> mkfsOptions = {},
           std::string mountOptions = std::string());
  // Mounts the ext4 image `image` as it stands: its journal replayed by the
  // mount, as a machine finds its disk after a power cut.
  LoopExt4(std::string image, std::string mountPoint);
  ~LoopExt4();
  LoopExt4(const LoopExt4&) = delete;
  LoopExt4& operator=(const LoopExt4&) = delete;

  bool mounted() const { return mounted_; }
  // Why the file system could not be made or mounted; empty when mounted.
  const std::string& reason() const { return reason_; }
  const std::string& mountPoint() const { return mountPoint_; }

  // Unmounts and checks the image read-only with e2fsck -fn: its exit code
  // (0 when clean), -1 when it could not run or the unmount failed.
  int unmountAndCheck();

 private:
  bool unmount();
  // Binds a loop device to the image and mounts it; reason_ on failure.
  void mountImage(const std::string& options);

  std::string image_;
  std::string mountPoint_;
  bool mounted_ = false;
  std::string reason_;
};

// Unmounts what is mounted on `mountPoint`, waiting a second at most while
// it is in use, then detaching it (released when its last user ends):
// false then, or when it could not be unmounted at all.
bool unmountOrDetach(const std::string& mountPoint);

// Copies the image file `from` (sparse) to `to`: taken while its volume is
// mounted, what a power cut would leave on the disk, everything the file
// system has not yet written out missing. False when a step failed.
bool copyImage(const std::string& from, const std::string& to);

// The kernel's own map of a file (FIEMAP) in 4 KiB blocks, pieces that go on
// in the file and on the volume joined, as filefrag counts extents; space
// kept past the end of the file included.
std::vector<platform::ClusterRun> fiemapRuns(const std::string& path);

// Writes a file of `blocks` 4 KiB blocks of bytes drawn from `seed` in one
// piece, then swaps every other `chunk` blocks with those of a file placed
// elsewhere by the kernel (EXT4_IOC_MOVE_EXT), so that its pieces alternate
// between two places of the volume. False when a step failed.
bool writeFragmented(const std::string& path, std::int64_t blocks, std::int64_t chunk, unsigned seed);

}  // namespace vault_test
