#pragma once
// The volume back-end of a real file system (volume_io.h), reached through
// any path on it: extents by FIEMAP, the cluster bitmap by GETFSMAP (free
// records clear, everything else in use), moves by EXT4_IOC_MOVE_EXT into a
// donor file preallocated beside the file (the target cluster is only a
// hint there: the kernel's allocator places the donor), and growth by
// fallocate. A cluster is a file-system block. A file system or kernel that
// refuses a call gives ERROR_INVALID_FUNCTION (the control code is not
// supported), ERROR_ACCESS_DENIED (refused) or ERROR_NOT_SUPPORTED (no
// moves outside ext4); a move is never reported done unless the kernel did
// it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/volume_io.h"

namespace platform {

std::shared_ptr<VolumeBackEnd> make_file_system_volume(const std::string& posix_path);

// Sets bits [from, to) of a cluster bitmap (bit n % 8 of byte n / 8).
void set_bits(std::uint8_t* bits, std::int64_t from, std::int64_t to);

}  // namespace platform
