#include "platform/ext4_volume.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/fsmap.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr long kExt4Magic = 0xEF53;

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

bool block_size(int fd, std::int64_t& size, long* type = nullptr) {
  struct statfs facts;
  if (::fstatfs(fd, &facts) != 0 || facts.f_bsize <= 0) return false;
  size = facts.f_bsize;
  if (type) *type = facts.f_type;
  return true;
}

}  // namespace

namespace {

// Sets (`value` 0xFF) or clears (0) bits [from, to): whole bytes at once.
void fill_bits(std::uint8_t* bits, std::int64_t from, std::int64_t to, std::uint8_t value) {
  auto one = [&](std::int64_t n) {
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << (n % 8));
    bits[n / 8] = static_cast<std::uint8_t>(value ? bits[n / 8] | mask : bits[n / 8] & ~mask);
  };
  for (; from < to && from % 8 != 0; ++from) one(from);
  if (to - from >= 8) {
    std::memset(bits + from / 8, value, static_cast<std::size_t>((to - from) / 8));
    from += (to - from) / 8 * 8;
  }
  for (; from < to; ++from) one(from);
}

}  // namespace

void set_bits(std::uint8_t* bits, std::int64_t from, std::int64_t to) { fill_bits(bits, from, to, 0xFF); }

void clear_bits(std::uint8_t* bits, std::int64_t from, std::int64_t to) { fill_bits(bits, from, to, 0); }

namespace {

std::int64_t runs_end(const ClusterRun& run) { return run.vcn + run.count; }

// The runs of an open file from cluster `from` by FIEMAP, the extents the
// kernel splits joined again as long as both sides go on; at most `limit`
// runs (0: all), clusters at and after `end` (when not negative) left out.
DWORD map_runs(int fd, std::int64_t cluster, std::int64_t from, std::size_t limit, std::int64_t end,
               std::vector<ClusterRun>& runs) {
  runs.clear();
  constexpr unsigned kBatch = 256;
  std::vector<std::uint8_t> space(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(space.data());
  std::uint64_t start = static_cast<std::uint64_t>(from * cluster);
  for (bool last = false; !last;) {
    std::memset(space.data(), 0, space.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;  // delayed allocations get their blocks first
    map->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return error_of_ioctl(errno);
    if (map->fm_mapped_extents == 0) return 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      start = e.fe_logical + e.fe_length;
      last = e.fe_flags & FIEMAP_EXTENT_LAST;
      if (e.fe_flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_UNKNOWN)) continue;  // no clusters of its own
      ClusterRun run = {static_cast<std::int64_t>(e.fe_logical) / cluster,
                        static_cast<std::int64_t>(e.fe_physical) / cluster,
                        (static_cast<std::int64_t>(e.fe_length) + cluster - 1) / cluster};
      if (end >= 0 && run.vcn >= end) return 0;
      if (end >= 0 && runs_end(run) > end) run.count = end - run.vcn;
      if (runs_end(run) <= from) continue;
      if (!runs.empty() && runs_end(runs.back()) == run.vcn && runs.back().lcn + runs.back().count == run.lcn) {
        runs.back().count += run.count;
      } else if (limit != 0 && runs.size() == limit) {
        return 0;
      } else {
        runs.push_back(run);
      }
    }
  }
  return 0;
}

// Where the runs, in VCN order and holes passed over, do not go on from the
// previous one on the volume.
std::int64_t breaks(const std::vector<ClusterRun>& runs) {
  std::int64_t count = 0;
  for (std::size_t i = 1; i < runs.size(); ++i)
    if (runs[i - 1].lcn + runs[i - 1].count != runs[i].lcn) ++count;
  return count;
}

// The number of clusters of the block device that holds `fd`'s file system, 0 when unknown.
std::int64_t device_clusters(int fd, std::int64_t cluster) {
  struct stat facts;
  if (::fstat(fd, &facts) != 0) return 0;
  const std::string sectors =
      "/sys/dev/block/" + std::to_string(major(facts.st_dev)) + ":" + std::to_string(minor(facts.st_dev)) + "/size";
  UniqueFd size(::open(sectors.c_str(), O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  if (size.get() < 0 || ::read(size.get(), text, sizeof text - 1) <= 0) return 0;
  return std::strtoll(text, nullptr, 10) * 512 / cluster;
}

class FileSystemVolume : public VolumeBackEnd {
 public:
  explicit FileSystemVolume(std::string path) : path_(std::move(path)) {}

  DWORD file_runs(const VolumeFile& file, std::int64_t from, std::size_t most, std::vector<ClusterRun>& runs) override {
    std::int64_t cluster = 0;
    struct stat facts;
    if (!block_size(file.fd, cluster) || ::fstat(file.fd, &facts) != 0) return win_error_from_errno(errno);
    // Clusters kept past the end (fallocate's keep-size) hold no data and
    // the kernel moves none of them: they are not counted as the file's.
    const std::int64_t end = (static_cast<std::int64_t>(facts.st_size) + cluster - 1) / cluster;
    return map_runs(file.fd, cluster, from, most, end, runs);
  }

  DWORD bitmap(std::int64_t start, std::uint8_t* out, std::size_t room, std::int64_t& clusters) override {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    std::int64_t cluster = 0;
    if (fd.get() < 0 || !block_size(fd.get(), cluster)) return win_error_from_errno(errno);
    // The map of the part asked for only, when the size of the volume is
    // known; of all of it otherwise, which tells the size.
    const std::int64_t known = device_clusters(fd.get(), cluster);
    const std::int64_t wanted = start + static_cast<std::int64_t>(room) * 8;
    constexpr unsigned kBatch = 1024;
    std::vector<std::uint8_t> space(fsmap_sizeof(kBatch));
    auto* head = reinterpret_cast<fsmap_head*>(space.data());
    head->fmh_count = kBatch;
    fsmap& low = head->fmh_keys[0];
    fsmap& high = head->fmh_keys[1];
    high.fmr_device = ~0u;
    high.fmr_flags = ~0u;
    high.fmr_physical = high.fmr_owner = high.fmr_offset = ~0ull;
    if (known > 0) {
      low.fmr_physical = static_cast<std::uint64_t>(start * cluster);
      high.fmr_physical = static_cast<std::uint64_t>(std::min(known, wanted) * cluster - 1);
    }
    struct Range {
      std::int64_t from;
      std::int64_t to;
    };
    std::vector<Range> free;
    std::int64_t end = 0;
    while (known <= 0 || start < known) {
      if (::ioctl(fd.get(), FS_IOC_GETFSMAP, head) != 0) return error_of_ioctl(errno);
      if (head->fmh_entries == 0) break;
      for (unsigned i = 0; i < head->fmh_entries; ++i) {
        const fsmap& r = head->fmh_recs[i];
        const std::int64_t to = static_cast<std::int64_t>(r.fmr_physical + r.fmr_length + cluster - 1) / cluster;
        if (to > end) end = to;
        if (!(r.fmr_flags & FMR_OF_SPECIAL_OWNER) || r.fmr_owner != FMR_OWN_FREE) continue;
        // Only whole clusters are free.
        const std::int64_t first = static_cast<std::int64_t>(r.fmr_physical + cluster - 1) / cluster;
        const std::int64_t last = static_cast<std::int64_t>(r.fmr_physical + r.fmr_length) / cluster;
        if (first < last) free.push_back({first, last});
      }
      if (head->fmh_recs[head->fmh_entries - 1].fmr_flags & FMR_OF_LAST) break;
      fsmap_advance(head);
    }
    clusters = known > 0 ? known : end;
    // Every cluster is in use but those the map reports free; only the part
    // asked for is drawn, bits past the end clear.
    const std::int64_t last = std::min(clusters, wanted);
    std::memset(out, 0, room);
    if (last <= start) return 0;
    set_bits(out, 0, last - start);
    for (const Range& r : free) {
      const std::int64_t from = std::max(r.from, start);
      const std::int64_t to = std::min(r.to, last);
      if (from < to) clear_bits(out, from - start, to - start);
    }
    return 0;
  }

  // The clusters go into a donor file made for all of the file's data from
  // `vcn` on: one unnamed file (nothing is left behind by a kill) whose
  // cluster lcn - base takes the move, so that the moves of one pass, asked
  // for side by side, land side by side as the kernel placed the donor.
  DWORD move_clusters(const VolumeFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) override {
    std::int64_t cluster = 0;
    long type = 0;
    struct stat facts;
    if (!block_size(file.fd, cluster, &type) || ::fstat(file.fd, &facts) != 0) return win_error_from_errno(errno);
    if (type != kExt4Magic) return ERROR_NOT_SUPPORTED;
    if (count == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool goesOn = donor_ && donor_->device == facts.st_dev && donor_->inode == facts.st_ino &&
                        vcn >= donor_->next_vcn && lcn - donor_->base >= donor_->next_offset &&
                        lcn - donor_->base + count <= donor_->clusters;
    if (!goesOn) {
      donor_.reset();
      const DWORD error = make_donor(file, facts, cluster, vcn, lcn);
      if (error) return error;
    }
    Ext4MoveExtent move = {};
    move.donor_fd = static_cast<std::uint32_t>(donor_->fd.get());
    move.orig_start = static_cast<std::uint64_t>(vcn);
    move.donor_start = static_cast<std::uint64_t>(lcn - donor_->base);
    move.len = count;
    const int result = ::ioctl(file.fd, kExt4MoveExtentIoctl, &move);
    if (result != 0 || move.moved_len != count) {
      const DWORD error = result != 0 ? error_of_ioctl(errno) : ERROR_ACCESS_DENIED;  // or only part of it moved
      donor_.reset();
      return error;
    }
    donor_->next_vcn = vcn + count;
    donor_->next_offset = lcn - donor_->base + count;
    if (donor_->next_vcn >= donor_->data_end) donor_.reset();  // the old clusters go free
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
  struct Donor {
    explicit Donor(int fd) : fd(fd) {}
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t base = 0;      // the LCN asked for of its first cluster
    std::int64_t clusters = 0;  // its size
    std::int64_t next_vcn = 0;  // moves go forward, in the file and in the donor
    std::int64_t next_offset = 0;
    std::int64_t data_end = 0;  // the VCN after the file's last cluster of data
  };

  // A donor for the file's data from `vcn`, refused (ERROR_ACCESS_DENIED)
  // when the kernel could not place it in fewer pieces than the file is in
  // now: the file then stays where it is.
  DWORD make_donor(const VolumeFile& file, const struct stat& facts, std::int64_t cluster, std::int64_t vcn,
                   std::int64_t lcn) {
    std::vector<ClusterRun> runs;
    DWORD error = map_runs(file.fd, cluster, vcn, 0, -1, runs);
    if (error) return error;
    const std::int64_t end = (static_cast<std::int64_t>(facts.st_size) + cluster - 1) / cluster;
    std::int64_t data = 0;
    std::int64_t data_end = 0;
    bool past_end = false;
    for (const ClusterRun& run : runs) {
      const std::int64_t from = std::max(run.vcn, vcn);
      const std::int64_t to = std::min(runs_end(run), end);
      if (from < to) {
        data += to - from;
        data_end = to;
      }
      if (runs_end(run) > end) past_end = true;
    }
    if (data == 0) return ERROR_INVALID_PARAMETER;  // no data there to move
    const std::size_t slash = file.posix_path.rfind('/');
    const std::string folder = slash == std::string::npos || slash == 0 ? "/" : file.posix_path.substr(0, slash);
    auto donor = std::make_unique<Donor>(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (donor->fd.get() < 0) return win_error_from_errno(errno);
    if (::fallocate(donor->fd.get(), 0, 0, data * cluster) != 0) return win_error_from_errno(errno);
    std::vector<ClusterRun> placed;
    error = map_runs(donor->fd.get(), cluster, 0, 0, -1, placed);
    if (error) return error;
    // Clusters kept past the end stay where they are: one more piece.
    const std::int64_t after = breaks(placed) + (past_end ? 1 : 0);
    if (after > 0 && after >= breaks(runs)) return ERROR_ACCESS_DENIED;
    donor->device = facts.st_dev;
    donor->inode = facts.st_ino;
    donor->base = lcn;
    donor->clusters = data;
    donor->next_vcn = vcn;
    donor->data_end = data_end;
    donor_ = std::move(donor);
    return 0;
  }

  std::string path_;
  std::mutex mutex_;
  std::unique_ptr<Donor> donor_;
};

}  // namespace

std::shared_ptr<VolumeBackEnd> make_file_system_volume(const std::string& posix_path) {
  return std::make_shared<FileSystemVolume>(posix_path);
}

}  // namespace platform
