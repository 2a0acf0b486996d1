#pragma once
// Volume handles and the file-system control codes of cluster placement.
//
// CreateFileA of "\\.\X:" (OPEN_EXISTING) opens the volume of drive X: the
// file system that holds the drive's root. DeviceIoControl answers three
// codes as Windows does:
//   FSCTL_GET_RETRIEVAL_POINTERS (file handle): the extents from the
//     starting VCN, as many as the answer holds (ExtentCount; a 32-byte
//     answer holds one): FALSE with ERROR_MORE_DATA while more follow, TRUE
//     when the last is in, ERROR_HANDLE_EOF past the end. A hole is an
//     extent with LCN -1.
//   FSCTL_GET_VOLUME_BITMAP (volume handle): one bit per cluster from the
//     starting LCN (rounded down to a multiple of 8), bit n % 8 of byte n / 8
//     set for a cluster in use; ERROR_MORE_DATA when the buffer holds only
//     a part.
//   FSCTL_MOVE_FILE (volume handle): moves clusters of a file to a place
//     of the volume.
// Behind them one seam, VolumeBackEnd, chosen per drive: by default the real
// file system (FIEMAP, GETFSMAP, EXT4_IOC_MOVE_EXT, see ext4_volume.h); a
// test installs a SimulatedVolume (simulated_volume.h) for a drive letter.
// A cluster is a file-system block. Any thread may call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_types.h"

constexpr DWORD FSCTL_GET_VOLUME_BITMAP = 0x9006F;
constexpr DWORD FSCTL_GET_RETRIEVAL_POINTERS = 0x90073;
constexpr DWORD FSCTL_MOVE_FILE = 0x90074;

// In-memory records of the calls, as the callers fill and read them.
struct STARTING_VCN_INPUT_BUFFER {
  LARGE_INTEGER StartingVcn;
};
struct RETRIEVAL_POINTERS_BUFFER {
  DWORD ExtentCount;
  LARGE_INTEGER StartingVcn;
  struct {
    LARGE_INTEGER NextVcn;
    LARGE_INTEGER Lcn;
  } Extents[1];
};
struct STARTING_LCN_INPUT_BUFFER {
  LARGE_INTEGER StartingLcn;
};
struct VOLUME_BITMAP_BUFFER {
  LARGE_INTEGER StartingLcn;
  LARGE_INTEGER BitmapSize;  // clusters from StartingLcn to the end of the volume
  BYTE Buffer[1];
};
struct MOVE_FILE_DATA {
  HANDLE FileHandle;
  LARGE_INTEGER StartingVcn;
  LARGE_INTEGER StartingLcn;
  DWORD ClusterCount;
};

BOOL DeviceIoControl(HANDLE device, DWORD control_code, void* in_buffer, DWORD in_size, void* out_buffer,
                     DWORD out_size, DWORD* bytes_returned, LPOVERLAPPED overlapped);

namespace platform {

// Clusters [vcn, vcn + count) of a file lie at [lcn, lcn + count).
struct ClusterRun {
  std::int64_t vcn;
  std::int64_t lcn;
  std::int64_t count;
};

// A file as the back-ends see it: its descriptor and POSIX path.
struct VolumeFile {
  int fd;
  std::string posix_path;
};

// One volume's clusters. Results are Windows error codes, 0 for success.
class VolumeBackEnd {
 public:
  virtual ~VolumeBackEnd();
  // The file's allocated clusters in VCN order, without holes: the runs
  // that end after cluster `from`, at most `most` of them (each whole).
  virtual DWORD file_runs(const VolumeFile& file, std::int64_t from, std::size_t most,
                          std::vector<ClusterRun>& runs) = 0;
  // The volume's size in clusters, and into `out` up to `room` bytes of its
  // bitmap from cluster `start` (a multiple of 8): one bit per cluster, set
  // for a cluster in use, bits past the end clear.
  virtual DWORD bitmap(std::int64_t start, std::uint8_t* out, std::size_t room, std::int64_t& clusters) = 0;
  virtual DWORD move_clusters(const VolumeFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) = 0;
  // SetEndOfFile grew the file from `from` to `to` bytes: give the range
  // clusters, as Windows does, rather than leave a hole.
  virtual DWORD allocate(const VolumeFile& file, std::int64_t from, std::int64_t to) = 0;
};

// Installs `back_end` for drive `letter` (either case); null gives the
// drive back to its real file system.
void install_volume_back_end(char letter, std::shared_ptr<VolumeBackEnd> back_end);

// The drive letter (lower case) of a POSIX path under $VAULT_ROOT/drives,
// the drive's folder resolved when it is a link, else 0.
char drive_of_posix_path(const std::string& posix_path);

// The back-end of the drive that holds `posix_path`.
std::shared_ptr<VolumeBackEnd> volume_back_end_of(const std::string& posix_path);

// For CreateFileA: true when `name` reads "\\.\X:"; `handle` is then the
// volume handle, or INVALID_HANDLE_VALUE with the last error set.
bool open_volume_device(const char* name, DWORD creation_disposition, HANDLE& handle);

}  // namespace platform
