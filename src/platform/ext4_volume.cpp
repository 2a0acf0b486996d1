#include "platform/ext4_volume.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/fsmap.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/last_error.h"

namespace platform {
namespace {

constexpr long kExt4Magic = 0xEF53;

// The kernel's record of EXT4_IOC_MOVE_EXT (fs/ext4/ext4.h); counts in blocks.
struct MoveExtent {
  std::uint32_t reserved;
  std::uint32_t donor_fd;
  std::uint64_t orig_start;
  std::uint64_t donor_start;
  std::uint64_t len;
  std::uint64_t moved_len;
};
constexpr unsigned long kMoveExtentIoctl = _IOWR('f', 15, MoveExtent);

DWORD error_of_ioctl(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return ERROR_ACCESS_DENIED;
    case ENOTTY:
    case EOPNOTSUPP:
    case EINVAL:
      return ERROR_INVALID_FUNCTION;
    default:
      return win_error_from_errno(err);
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool block_size(int fd, std::int64_t& size, long* type = nullptr) {
  struct statfs facts;
  if (::fstatfs(fd, &facts) != 0 || facts.f_bsize <= 0) return false;
  size = facts.f_bsize;
  if (type) *type = facts.f_type;
  return true;
}

}  // namespace

void set_bits(std::uint8_t* bits, std::int64_t from, std::int64_t to) {
  for (; from < to && from % 8 != 0; ++from)
    bits[from / 8] = static_cast<std::uint8_t>(bits[from / 8] | 1u << (from % 8));
  if (to - from >= 8) {
    std::memset(bits + from / 8, 0xFF, static_cast<std::size_t>((to - from) / 8));
    from += (to - from) / 8 * 8;
  }
  for (; from < to; ++from) bits[from / 8] = static_cast<std::uint8_t>(bits[from / 8] | 1u << (from % 8));
}

namespace {

class FileSystemVolume : public VolumeBackEnd {
 public:
  explicit FileSystemVolume(std::string path) : path_(std::move(path)) {}

  DWORD file_runs(const VolumeFile& file, std::vector<ClusterRun>& runs) override {
    std::int64_t cluster = 0;
    if (!block_size(file.fd, cluster)) return win_error_from_errno(errno);
    constexpr unsigned kBatch = 256;
    std::vector<std::uint8_t> space(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(space.data());
    std::uint64_t start = 0;
    for (;;) {
      std::memset(space.data(), 0, space.size());
      map->fm_start = start;
      map->fm_length = FIEMAP_MAX_OFFSET - start;
      map->fm_flags = FIEMAP_FLAG_SYNC;  // delayed allocations get their blocks first
      map->fm_extent_count = kBatch;
      if (::ioctl(file.fd, FS_IOC_FIEMAP, map) != 0) return error_of_ioctl(errno);
      if (map->fm_mapped_extents == 0) return 0;
      for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
        const fiemap_extent& e = map->fm_extents[i];
        start = e.fe_logical + e.fe_length;
        if (e.fe_flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_UNKNOWN)) continue;  // no clusters of its own
        const ClusterRun run = {static_cast<std::int64_t>(e.fe_logical) / cluster,
                                static_cast<std::int64_t>(e.fe_physical) / cluster,
                                (static_cast<std::int64_t>(e.fe_length) + cluster - 1) / cluster};
        // The kernel splits long extents; one run as long as both sides go on.
        if (!runs.empty() && runs.back().vcn + runs.back().count == run.vcn &&
            runs.back().lcn + runs.back().count == run.lcn) {
          runs.back().count += run.count;
        } else {
          runs.push_back(run);
        }
        if (e.fe_flags & FIEMAP_EXTENT_LAST) return 0;
      }
    }
  }

  DWORD bitmap(std::int64_t start, std::uint8_t* out, std::size_t room, std::int64_t& clusters) override {
    Descriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    std::int64_t cluster = 0;
    if (fd.get() < 0 || !block_size(fd.get(), cluster)) return win_error_from_errno(errno);
    constexpr unsigned kBatch = 1024;
    std::vector<std::uint8_t> space(fsmap_sizeof(kBatch));
    auto* head = reinterpret_cast<fsmap_head*>(space.data());
    head->fmh_count = kBatch;
    fsmap& high = head->fmh_keys[1];
    high.fmr_device = ~0u;
    high.fmr_flags = ~0u;
    high.fmr_physical = high.fmr_owner = high.fmr_offset = ~0ull;
    struct Used {
      std::int64_t from;
      std::int64_t to;
    };
    std::vector<Used> used;
    std::int64_t end = 0;
    for (;;) {
      if (::ioctl(fd.get(), FS_IOC_GETFSMAP, head) != 0) return error_of_ioctl(errno);
      if (head->fmh_entries == 0) break;
      for (unsigned i = 0; i < head->fmh_entries; ++i) {
        const fsmap& r = head->fmh_recs[i];
        const std::int64_t from = static_cast<std::int64_t>(r.fmr_physical) / cluster;
        const std::int64_t to = static_cast<std::int64_t>(r.fmr_physical + r.fmr_length + cluster - 1) / cluster;
        if (to > end) end = to;
        const bool free = (r.fmr_flags & FMR_OF_SPECIAL_OWNER) && r.fmr_owner == FMR_OWN_FREE;
        if (!free) used.push_back({from, to});
      }
      if (head->fmh_recs[head->fmh_entries - 1].fmr_flags & FMR_OF_LAST) break;
      fsmap_advance(head);
    }
    clusters = end;
    // Only the part asked for is drawn.
    const std::int64_t last = std::min<std::int64_t>(end, start + static_cast<std::int64_t>(room) * 8);
    std::memset(out, 0, room);
    for (const Used& u : used) {
      const std::int64_t from = std::max(u.from, start);
      const std::int64_t to = std::min(u.to, last);
      if (from < to) set_bits(out, from - start, to - start);
    }
    return 0;
  }

  DWORD move_clusters(const VolumeFile& file, std::int64_t vcn, std::int64_t, std::uint32_t count) override {
    std::int64_t cluster = 0;
    long type = 0;
    if (!block_size(file.fd, cluster, &type)) return win_error_from_errno(errno);
    if (type != kExt4Magic) return ERROR_NOT_SUPPORTED;
    if (count == 0) return 0;
    // The donor lies beside the file, on the same file system, unnamed once open.
    const std::size_t slash = file.posix_path.rfind('/');
    std::string name = file.posix_path.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".vault-move-XXXXXX";
    Descriptor donor(::mkostemp(&name[0], O_CLOEXEC));
    if (donor.get() < 0) return win_error_from_errno(errno);
    ::unlink(name.c_str());
    if (::fallocate(donor.get(), 0, vcn * cluster, static_cast<std::int64_t>(count) * cluster) != 0) {
      return win_error_from_errno(errno);
    }
    MoveExtent move = {};
    move.donor_fd = static_cast<std::uint32_t>(donor.get());
    move.orig_start = move.donor_start = static_cast<std::uint64_t>(vcn);
    move.len = count;
    if (::ioctl(file.fd, kMoveExtentIoctl, &move) != 0) return error_of_ioctl(errno);
    if (move.moved_len != count) return ERROR_ACCESS_DENIED;  // only part of it moved
    return 0;
  }

  DWORD allocate(const VolumeFile& file, std::int64_t from, std::int64_t to) override {
    if (to <= from) return 0;
    if (::fallocate(file.fd, 0, from, to - from) == 0) return 0;
    // A file system that cannot allocate ahead keeps the hole, as before.
    if (errno == EOPNOTSUPP) return 0;
    return win_error_from_errno(errno);
  }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<VolumeBackEnd> make_file_system_volume(const std::string& posix_path) {
  return std::make_shared<FileSystemVolume>(posix_path);
}

}  // namespace platform
