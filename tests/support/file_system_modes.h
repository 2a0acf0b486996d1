#pragma once
// File systems other than the test's own, as the power-loss layer makes the
// test's act: how they stamp change times, and whether their flushes of
// folders and of the whole file system reach the disk.

#include <cstdint>

#include "platform/power_loss.h"

namespace vault_test {

struct FileSystemMode {
  const char* name;
  std::int64_t granularity;  // of its change times, ns
  std::int64_t offset;       // of its clock from the kernel's, ns
  bool fuse;                 // only a file's own flush reaches the disk
  // The kernel's writeback cache stamps the data writes by the kernel's
  // clock; the server stamps the rest by its own.
  bool writeback = false;
  // Change times read as the modification time (exFAT through FUSE; bindfs
  // --ctime-from-mtime).
  bool changeFollowsModified = false;
};

constexpr std::int64_t kStampSecond = 1000000000;
constexpr FileSystemMode kFileSystemModes[] = {
    {"the test's own file system", 0, 0, false},
    {"whole-second stamps (ext4, 128-byte inodes)", kStampSecond, 0, false},
    {"2 s stamps (FAT)", 2 * kStampSecond, 0, false},
    {"FUSE (bindfs), its server's clock 10 s behind", 0, -10 * kStampSecond, true},
    {"FUSE with the kernel's writeback cache, its server's clock 5 s ahead", 0, 5 * kStampSecond, true, true},
    {"exFAT through FUSE, its change times following the modification time", 0, 0, true, false, true},
};

// Until the layer's reset.
inline void actAs(const FileSystemMode& mode) {
  platform::power_loss::stamp_change_times(mode.granularity, mode.offset);
  platform::power_loss::act_as_fuse(mode.fuse);
  platform::power_loss::kernel_stamps_writes(mode.writeback);
  platform::power_loss::change_times_follow_modified(mode.changeFollowsModified);
}

}  // namespace vault_test
