#pragma once
// A volume in memory for tests and benchmarks (volume_io.h): a cluster
// bitmap and the cluster runs of the files placed on it, installed for a
// drive letter with install_volume_back_end. The files themselves are real
// files of that drive; only their placement is simulated. Moves go exactly
// to the cluster asked for and may be refused on purpose. Files the volume
// does not know have no clusters until SetEndOfFile grows them, which
// places them first-fit. Safe for any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/volume_io.h"

namespace platform {

class SimulatedVolume : public VolumeBackEnd {
 public:
  explicit SimulatedVolume(std::int64_t clusters, std::int64_t cluster_bytes = 4096);

  // Marks clusters [lcn, lcn + count) in use or free.
  void set_in_use(std::int64_t lcn, std::int64_t count, bool in_use);
  bool in_use(std::int64_t lcn) const;
  // Places an existing file (Windows path) on these runs, in VCN order from
  // VCN 0, and marks them in use; false when the path has no file.
  bool place_file(const std::string& windows_path, const std::vector<ClusterRun>& runs);
  // The runs of a file (Windows path), joined where they continue.
  std::vector<ClusterRun> runs_of(const std::string& windows_path) const;
  // The next `count` moves fail with `error`, after `after` more succeed.
  void refuse_moves(int count, DWORD error = ERROR_ACCESS_DENIED, int after = 0);
  // Moves done and moves asked for.
  int moves_done() const;
  int moves_asked() const;

  DWORD file_runs(const VolumeFile& file, std::int64_t from, std::size_t most, std::vector<ClusterRun>& runs) override;
  DWORD bitmap(std::int64_t start, std::uint8_t* out, std::size_t room, std::int64_t& clusters) override;
  DWORD move_clusters(const VolumeFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) override;
  DWORD allocate(const VolumeFile& file, std::int64_t from, std::int64_t to) override;

 private:
  void mark(std::int64_t lcn, std::int64_t count, bool in_use);
  static std::vector<ClusterRun> join(const std::vector<ClusterRun>& runs);
  static std::string key(const std::string& posix_path);

  const std::int64_t clusters_;
  const std::int64_t cluster_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bits_;
  std::map<std::string, std::vector<ClusterRun>> files_;  // by resolved POSIX path
  int refusals_ = 0;
  int refuse_after_ = 0;
  DWORD refusal_error_ = 0;
  int moves_done_ = 0;
  int moves_asked_ = 0;
};

}  // namespace platform
