/*
 * Answers the volume calls from memory, out of a cluster bitmap and a map from file to cluster
 * runs. A run says that `count` clusters of the file, from `vcn` on, lie on the volume from `lcn`
 * on. Each stored list stays in VCN order and joined, and code that places clusters marks them in
 * the bitmap under the same lock. Public methods take the mutex once and the private helpers take
 * none, because the mutex is not recursive.
 */
#include "platform/simulated_volume.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/ext4_volume.h"
#include "platform/path_map.h"

namespace platform {

// The bitmap is rounded up to whole bytes and starts with every cluster free: 10 clusters take (10
// + 7) / 8 = 2 bytes.
SimulatedVolume::SimulatedVolume(std::int64_t clusters, std::int64_t cluster_bytes)
    : clusters_(clusters), cluster_bytes_(cluster_bytes), bits_(static_cast<std::size_t>((clusters + 7) / 8), 0) {}

// Resolving links and dots gives one file one key, however its path is spelled. A path that does
// not resolve is used as it stands.
std::string SimulatedVolume::key(const std::string& posix_path) {
  char* real = ::realpath(posix_path.c_str(), nullptr);
  if (!real) return posix_path;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

// The caller must hold mutex_.
void SimulatedVolume::mark(std::int64_t lcn, std::int64_t count, bool in_use) {
  if (in_use) {
    set_bits(bits_.data(), lcn, lcn + count);
  } else {
    clear_bits(bits_.data(), lcn, lcn + count);
  }
}

void SimulatedVolume::set_in_use(std::int64_t lcn, std::int64_t count, bool in_use) {
  std::lock_guard<std::mutex> lock(mutex_);
  mark(lcn, count, in_use);
}

bool SimulatedVolume::in_use(std::int64_t lcn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lowest bit comes first: cluster 10 is bit 2 of byte 1.
  return (bits_[static_cast<std::size_t>(lcn / 8)] >> (lcn % 8)) & 1;
}

// Expects VCN order. Runs merge only when both VCN and LCN continue: {0, 50, 2} and {2, 52, 3}
// become {0, 50, 5}, while {2, 60, 3} would stay separate. Empty runs are dropped, which
// move_clusters relies on.
std::vector<ClusterRun> SimulatedVolume::join(const std::vector<ClusterRun>& runs) {
  std::vector<ClusterRun> joined;
  for (const ClusterRun& run : runs) {
    if (run.count <= 0) continue;
    if (!joined.empty() && joined.back().vcn + joined.back().count == run.vcn &&
        joined.back().lcn + joined.back().count == run.lcn) {
      joined.back().count += run.count;
    } else {
      joined.push_back(run);
    }
  }
  return joined;
}

bool SimulatedVolume::place_file(const std::string& windows_path, const std::vector<ClusterRun>& runs) {
  std::string posix;
  if (!to_posix_path(windows_path, posix)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ClusterRun> placed;
  std::int64_t vcn = 0;
  for (const ClusterRun& run : runs) {
    placed.push_back({vcn, run.lcn, run.count});
    mark(run.lcn, run.count, true);
    vcn += run.count;
  }
  files_[key(posix)] = join(placed);
  return true;
}

std::vector<ClusterRun> SimulatedVolume::runs_of(const std::string& windows_path) const {
  std::string posix;
  if (!to_posix_path(windows_path, posix)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = files_.find(key(posix));
  return found == files_.end() ? std::vector<ClusterRun>() : found->second;
}

// With count 2 and after 1, the next move goes on to the normal checks, the two after it return
// `error`, and later ones are handled normally again.
void SimulatedVolume::refuse_moves(int count, DWORD error, int after) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusals_ = count;
  refusal_error_ = error;
  refuse_after_ = after;
}

int SimulatedVolume::moves_done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return moves_done_;
}

int SimulatedVolume::moves_asked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return moves_asked_;
}

DWORD SimulatedVolume::file_runs(const VolumeFile& file, std::int64_t from, std::size_t most,
                                 std::vector<ClusterRun>& runs) {
  std::lock_guard<std::mutex> lock(mutex_);
  runs.clear();
  auto found = files_.find(key(file.posix_path));
  if (found == files_.end()) return 0;
  for (const ClusterRun& run : found->second) {
    if (runs.size() == most) break;
    // Runs are not clipped: for `from` 5 a run {0, 100, 10} is returned whole, starting at VCN 0.
    if (run.vcn + run.count > from) runs.push_back(run);
  }
  return 0;
}

DWORD SimulatedVolume::bitmap(std::int64_t start, std::uint8_t* out, std::size_t room, std::int64_t& clusters) {
  std::lock_guard<std::mutex> lock(mutex_);
  clusters = clusters_;
  // The copy starts at the byte holding `start`, so bit 0 of the output is `start` rounded down to
  // a multiple of 8. `clusters` is the size of the whole volume, and a start past the end copies
  // nothing.
  const std::size_t from = static_cast<std::size_t>(start / 8);
  if (from < bits_.size()) std::memcpy(out, bits_.data() + from, std::min(room, bits_.size() - from));
  return 0;
}

DWORD SimulatedVolume::move_clusters(const VolumeFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++moves_asked_;
  if (refusals_ > 0) {
    if (refuse_after_ > 0) {
      --refuse_after_;
    } else {
      --refusals_;
      return refusal_error_;
    }
  }
  std::vector<ClusterRun>& runs = files_[key(file.posix_path)];
  const std::int64_t end = vcn + count;
  // Every cluster to move belongs to the file; every target cluster is free.
  std::int64_t covered = 0;
  for (const ClusterRun& run : runs) {
    // Adds up the overlap of each run with [vcn, end). For a file of one run {0, 100, 10}, moving
    // 4 clusters from VCN 8 covers only 2 and is refused.
    covered += std::max<std::int64_t>(0, std::min(end, run.vcn + run.count) - std::max(vcn, run.vcn));
  }
  if (count == 0 || covered != count) return ERROR_INVALID_PARAMETER;
  if (lcn + count > clusters_) return ERROR_INVALID_PARAMETER;
  // The file's own clusters still count as used here, so a target overlapping them is refused too.
  // Nothing has been changed up to this point.
  for (std::int64_t c = lcn; c < lcn + count; ++c) {
    if ((bits_[static_cast<std::size_t>(c / 8)] >> (c % 8)) & 1) return ERROR_ACCESS_DENIED;
  }
  std::vector<ClusterRun> moved;
  for (const ClusterRun& run : runs) {
    const std::int64_t from = std::max(vcn, run.vcn);
    const std::int64_t to = std::min(end, run.vcn + run.count);
    if (from >= to) {
      moved.push_back(run);
      continue;
    }
    // Cuts the moved part out of the run. Moving VCN 3 to 6 of {0, 100, 10} to LCN 200 keeps {0,
    // 100, 3} and {7, 107, 3}, frees 103 to 106 and adds {3, 200, 4} below. A head or tail may be
    // empty until join drops it.
    moved.push_back({run.vcn, run.lcn, from - run.vcn});
    mark(run.lcn + (from - run.vcn), to - from, false);
    moved.push_back({to, run.lcn + (to - run.vcn), run.vcn + run.count - to});
  }
  moved.push_back({vcn, lcn, count});
  mark(lcn, count, true);
  std::sort(moved.begin(), moved.end(), [](const ClusterRun& a, const ClusterRun& b) { return a.vcn < b.vcn; });
  runs = join(moved);
  ++moves_done_;
  return 0;
}

DWORD SimulatedVolume::allocate(const VolumeFile& file, std::int64_t, std::int64_t to) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ClusterRun>& runs = files_[key(file.posix_path)];
  std::int64_t next = runs.empty() ? 0 : runs.back().vcn + runs.back().count;
  // `to` is a byte size, rounded up to clusters: with 4096-byte clusters, 10000 bytes need 3, so a
  // file that has 2 gets 1 more. Zero or less skips both loops and succeeds.
  std::int64_t needed = (to + cluster_bytes_ - 1) / cluster_bytes_ - next;
  std::int64_t free = 0;
  for (std::int64_t c = 0; c < clusters_ && free < needed; ++c)
    if (!((bits_[static_cast<std::size_t>(c / 8)] >> (c % 8)) & 1)) ++free;
  if (free < needed) return ERROR_DISK_FULL;  // nothing taken
  // First fit, cluster by cluster, as a file system's allocator would.
  for (std::int64_t c = 0; c < clusters_ && needed > 0; ++c) {
    if ((bits_[static_cast<std::size_t>(c / 8)] >> (c % 8)) & 1) continue;
    runs.push_back({next++, c, 1});
    mark(c, 1, true);
    --needed;
  }
  runs = join(runs);
  return 0;
}

}  // namespace platform
