#include "platform/flush_reach.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/file_io.h"

namespace platform {
namespace {

// File systems by statfs type (linux/magic.h): whether their whole flushes
// reach the disk, whether they stamp with this kernel's clock, and whether
// their change times follow the modification time.
struct KnownFileSystem {
  long type;
  FlushReach reach;
};
constexpr KnownFileSystem kKnown[] = {
    {0xEF53, {true, true, false}},       // ext2, ext3, ext4
    {0x58465342, {true, true, false}},   // xfs
    {0x9123683E, {true, true, false}},   // btrfs
    {0x01021994, {true, true, false}},   // tmpfs
    {0x858458F6, {true, true, false}},   // ramfs
    {0x4D44, {false, true, true}},       // vfat, msdos
    {0x2011BAB0, {false, true, true}},   // exfat
    {0xF2F52010, {false, true, false}},  // f2fs
    {0x7366746E, {false, true, false}},  // ntfs3
    {0x794C7630, {false, true, false}},  // overlayfs
    {0x2FC12FC1, {false, true, false}},  // zfs
};

}  // namespace

FlushReach FlushReach::of(int fd) {
  const long type = io::file_system_type(fd);
  for (const KnownFileSystem& known : kKnown) {
    if (known.type == type) return known.reach;
  }
  return FlushReach();
}

FlushReach FlushReach::ofFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FlushReach();
  const FlushReach reach = of(fd);
  ::close(fd);
  return reach;
}

}  // namespace platform
