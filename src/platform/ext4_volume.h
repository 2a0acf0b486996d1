#pragma once
// The volume back-end of a real file system (volume_io.h), reached through
// any path on it: extents by FIEMAP, the cluster bitmap by GETFSMAP (free
// records clear, everything else in use), moves by EXT4_IOC_MOVE_EXT into an
// unnamed donor file allocated beside the file for all of its data at once
// (the target cluster orders the moves inside the donor; where the donor
// lies is the kernel's allocator's choice, and a donor in more pieces than
// the file is refused), and growth by fallocate. Clusters kept past the end
// of a file hold no data and cannot be moved: they are left out of its
// runs. A cluster is a file-system block. A file system or kernel that
// refuses a call gives ERROR_INVALID_FUNCTION (the control code is not
// supported), ERROR_ACCESS_DENIED (refused) or ERROR_NOT_SUPPORTED (no
// moves outside ext4); a move is never reported done unless the kernel did
// it.

#include <sys/ioctl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/volume_io.h"

namespace platform {

std::shared_ptr<VolumeBackEnd> make_file_system_volume(const std::string& posix_path);

// The kernel's record of EXT4_IOC_MOVE_EXT (fs/ext4/ext4.h); counts in
// blocks. It swaps the blocks of a file with those of a donor file.
struct Ext4MoveExtent {
  std::uint32_t reserved;
  std::uint32_t donor_fd;
  std::uint64_t orig_start;
  std::uint64_t donor_start;
  std::uint64_t len;
  std::uint64_t moved_len;
};
constexpr unsigned long kExt4MoveExtentIoctl = _IOWR('f', 15, Ext4MoveExtent);

// Sets or clears bits [from, to) of a cluster bitmap (bit n % 8 of byte n / 8).
void set_bits(std::uint8_t* bits, std::int64_t from, std::int64_t to);
void clear_bits(std::uint8_t* bits, std::int64_t from, std::int64_t to);

}  // namespace platform
