/*
 * Makes ext4 volumes out of image files, mounts them through loop devices, checks and unmounts
 * them, and gives tests ways to copy an image and to read or break up a file's extents. Both
 * constructors ask for root first and end in mountImage, which moves to a private mount namespace,
 * binds a loop device and mounts it. A failure does not throw: it leaves text in reason_ and
 * mounted_ false, so look at mounted() before using the volume. The extent helpers count in blocks
 * of 4096 bytes, the size mkfs is given here.
 */
#include "tests/support/loop_ext4.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "platform/ext4_volume.h"
#include "platform/unique_fd.h"
#include "tests/support/run_program.h"

namespace vault_test {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Once per process: a mount namespace of its own, so that what the process
// leaves mounted is unmounted by the kernel when it ends. A process that
// already runs threads cannot have one and keeps the machine's.
void ownMountNamespace() {
  // Set before the outcome is known, so a failed unshare is not repeated and later volumes share
  // the namespace of the first.
  static bool tried = false;
  if (tried) return;
  tried = true;
  // A new namespace starts with copies of the old mounts, which may still pass changes on to the
  // machine's. Making the whole tree private stops that; it is done only after unshare succeeded,
  // or it would alter the machine's own tree.
  if (::unshare(CLONE_NEWNS) == 0) ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

// Tries the three folders in order, without PATH; null when none holds an executable of that name.
// The answer points into one static string that the next call overwrites, so callers copy it
// first.
const char* program(const char* name) {
  static std::string found;
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    found = std::string(folder) + name;
    if (::access(found.c_str(), X_OK) == 0) return found.c_str();
  }
  return nullptr;
}

// Binds a free loop device to `image`, to let go when its last user does.
// The device's descriptor (the caller closes it once the device is mounted),
// or -1 with `reason`. Free devices are taken by whoever binds first: other
// test processes may race for the same one, so a taken one means try again.
int attachLoop(const std::string& image, std::string& device, std::string& reason) {
  platform::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.get() < 0) {
    reason = errnoText("no loop devices here (/dev/loop-control)");
    return -1;
  }
  platform::UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (backing.get() < 0) {
    reason = errnoText("cannot open " + image);
    return -1;
  }
  // Only a device lost to another process (EBUSY) leads to another round; with 5 ms after each,
  // 100 rounds give up after about half a second.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      reason = errnoText("no free loop device");
      return -1;
    }
    device = "/dev/loop" + std::to_string(number);
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // A /dev without devtmpfs does not grow the node by itself.
      ::mknod(device.c_str(), S_IFBLK | 0600, ::makedev(7, static_cast<unsigned>(number)));
      // The result of mknod is not looked at: if another process made the node in between, mknod
      // fails but this open still succeeds.
      fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
      reason = errnoText("cannot open " + device);
      return -1;
    }
    // LOOP_CONFIGURE sets file and flags in one step, so there is no moment at which the device is
    // bound without auto-clear.
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    // The descriptor is returned open because closing the last one would unbind the device again.
    // The backing file's own descriptor may close, as the driver keeps its reference.
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) return fd;
    // close may overwrite errno, so the ioctl's error is kept for the test below and put back for
    // errnoText, which reads errno itself.
    const int error = errno;
    ::close(fd);
    if (error != EBUSY) {
      errno = error;
      reason = errnoText("cannot bind " + device);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reason = "every free loop device was taken by another process";
  return -1;
}

}  // namespace

LoopExt4::LoopExt4(std::string image, std::string mountPoint, int megabytes, std::vector<std::string> mkfsOptions,
                   std::string mountOptions)
    : image_(std::move(image)), mountPoint_(std::move(mountPoint)) {
  if (::geteuid() != 0) {
    reason_ = "mounting a loop device needs root";
    return;
  }
  const char* mkfs = program("mkfs.ext4");
  if (!mkfs) {
    reason_ = "mkfs.ext4 (e2fsprogs) is not installed";
    return;
  }
  const std::string mkfsPath = mkfs;
  {
    platform::UniqueFd file(::open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Widened before the shift, so that 2048 megabytes and more do not overflow an int. ftruncate
    // sets the length without writing blocks, which keeps the image sparse.
    if (file.get() < 0 || ::ftruncate(file.get(), static_cast<off_t>(megabytes) << 20) != 0) {
      reason_ = errnoText("cannot make " + image_);
      return;
    }
  }
  // Inode tables and journal written now, so that no kernel thread writes them later.
  std::vector<const char*> argv = {
      mkfsPath.c_str(), "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
  for (const std::string& option : mkfsOptions) argv.push_back(option.c_str());
  // argv only borrows its pointers: mkfsPath, mkfsOptions and image_ must stay unchanged until
  // runProgram returns.
  argv.push_back(image_.c_str());
  if (runProgram(argv) != 0) {
    reason_ = "mkfs.ext4 failed on " + image_;
    return;
  }
  mountImage(mountOptions);
}

LoopExt4::LoopExt4(std::string image, std::string mountPoint)
    : image_(std::move(image)), mountPoint_(std::move(mountPoint)) {
  if (::geteuid() != 0) {
    reason_ = "mounting a loop device needs root";
    return;
  }
  mountImage(std::string());
}

void LoopExt4::mountImage(const std::string& options) {
  ::mkdir(mountPoint_.c_str(), 0755);
  // Has to come before the mount, which otherwise lands in the machine's namespace and outlives a
  // process that dies.
  ownMountNamespace();
  std::string device;
  const int loop = attachLoop(image_, device, reason_);
  if (loop < 0) return;
  if (::mount(device.c_str(), mountPoint_.c_str(), "ext4", 0, options.empty() ? nullptr : options.c_str()) != 0) {
    reason_ = errnoText("cannot mount " + device);
  } else {
    mounted_ = true;
  }
  ::close(loop);  // the mount holds the device now; without it, the device lets go here
}

LoopExt4::~LoopExt4() { unmount(); }

bool unmountOrDetach(const std::string& mountPoint) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::umount2(mountPoint.c_str(), 0) == 0) return true;
    // Waiting helps only while the mount is busy; another error goes straight to the detach.
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still in use: detached now, released (and a loop device with it) when the last user ends.
  ::umount2(mountPoint.c_str(), MNT_DETACH);
  return false;
}

bool LoopExt4::unmount() {
  if (!mounted_) return true;
  // Cleared whatever the outcome, so the destructor does not unmount the same place a second time.
  mounted_ = false;
  return unmountOrDetach(mountPoint_);
}

int LoopExt4::unmountAndCheck() {
  // A file system that was merely detached may still write to the image, so e2fsck runs only after
  // a full unmount.
  if (!unmount()) return -1;
  const char* fsck = program("e2fsck");
  if (!fsck) return -1;
  const std::string fsckPath = fsck;
  return runProgram({fsckPath.c_str(), "-f", "-n", image_.c_str()});
}

bool copyImage(const std::string& from, const std::string& to) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  struct stat seen;
  if (in.get() < 0 || out.get() < 0 || ::fstat(in.get(), &seen) != 0 || ::ftruncate(out.get(), seen.st_size) != 0) {
    return false;
  }
  std::vector<char> block(1 << 20);
  for (off_t at = 0; at < seen.st_size;) {
    // Holes stay holes: the copy reads only what was written.
    const off_t data = ::lseek(in.get(), at, SEEK_DATA);
    // With no data after `at`, lseek fails and the copy is complete: ftruncate already gave the
    // target its full length, trailing hole included.
    if (data < 0) break;
    // The end of the file counts as a hole, so the last stretch of data has an end too. The inner
    // loop moves `at` up to it, in steps of 1 MiB at most.
    const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    for (at = data; at < hole;) {
      const ssize_t got = ::pread(in.get(), block.data(), std::min<off_t>(hole - at, block.size()), at);
      // A read of 0 bytes, as when the image shrank meanwhile, is a failure; going on would loop
      // without end.
      if (got <= 0 || ::pwrite(out.get(), block.data(), static_cast<std::size_t>(got), at) != got) return false;
      at += got;
    }
  }
  return true;
}

std::vector<platform::ClusterRun> fiemapRuns(const std::string& path) {
  std::vector<platform::ClusterRun> runs;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return runs;
  constexpr unsigned kBatch = 512;
  std::vector<std::uint8_t> space(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(space.data());
  std::uint64_t start = 0;
  for (bool last = false; !last;) {
    std::fill(space.begin(), space.end(), 0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    // Has the file written out first, so that blocks whose allocation was delayed have a place on
    // the volume to report.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      // The next batch begins where this extent ends. A file of more than 512 extents takes
      // several rounds, until one carries the LAST flag.
      start = e.fe_logical + e.fe_length;
      last = e.fe_flags & FIEMAP_EXTENT_LAST;
      const platform::ClusterRun run = {static_cast<std::int64_t>(e.fe_logical / 4096),
                                        static_cast<std::int64_t>(e.fe_physical / 4096),
                                        static_cast<std::int64_t>((e.fe_length + 4095) / 4096)};
      // Joined only when it follows on in both the file and the volume: after {0, 100, 8}, {8,
      // 108, 4} gives {0, 100, 12}, while {8, 200, 4} starts a new run. This also joins across two
      // batches.
      if (!runs.empty() && runs.back().vcn + runs.back().count == run.vcn &&
          runs.back().lcn + runs.back().count == run.lcn) {
        runs.back().count += run.count;
      } else {
        runs.push_back(run);
      }
    }
  }
  return runs;
}

// `chunk` must be above zero, or the swapping loop never moves on. The same seed gives the same
// bytes.
bool writeFragmented(const std::string& path, std::int64_t blocks, std::int64_t chunk, unsigned seed) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  std::mt19937 random(seed);
  std::string bytes(static_cast<std::size_t>(blocks) * 4096, '\0');
  for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
  // The fsync makes the kernel allocate the blocks now, so that there are real extents to swap
  // below.
  if (::pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd.get()) != 0) {
    return false;
  }
  // The odd pieces are swapped with the blocks of a file placed elsewhere.
  const std::size_t slash = path.rfind('/');
  // An unnamed file in the same folder, hence on the same file system, as swapping extents
  // requires; its blocks are freed when the descriptor closes.
  platform::UniqueFd donor(
      ::open(slash == std::string::npos ? "." : path.substr(0, slash).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (donor.get() < 0 || ::fallocate(donor.get(), 0, 0, static_cast<off_t>(blocks) * 4096) != 0) return false;
  // With 7 blocks and a chunk of 2, `at` takes 2 and 6: blocks 2-3 are swapped, then block 6
  // alone, as min(2, 7 - 6) is 1. Blocks 0-1 and 4-5 stay.
  for (std::int64_t at = chunk; at < blocks; at += 2 * chunk) {
    platform::Ext4MoveExtent move = {};
    move.donor_fd = static_cast<std::uint32_t>(donor.get());
    move.orig_start = move.donor_start = static_cast<std::uint64_t>(at);
    move.len = static_cast<std::uint64_t>(std::min(chunk, blocks - at));
    // The ioctl may succeed after moving only part of the range, so the moved length is compared
    // too.
    if (::ioctl(fd.get(), platform::kExt4MoveExtentIoctl, &move) != 0 || move.moved_len != move.len) return false;
  }
  return ::fsync(fd.get()) == 0;
}

}  // namespace vault_test
