#pragma once
// VaultUtilities::Defragmenter: contiguous files on local volumes. It reads
// a file's extents and the volume's cluster bitmap and moves clusters
// through the file-system control codes (platform/volume_io.h); files and
// volumes are opened through the file services. Cluster numbers are signed
// 64-bit: VCNs count inside a file, LCNs on the volume.
//
// Static operations, no state, no locks; every failure raises
// std::runtime_error with its text (most carry the Windows error code), and
// nothing is logged. Every handle opened is closed before returning or
// raising.

#include <cstdint>
#include <string>

#include "storage_io/file_services_handle.h"

namespace VaultUtilities {

class Defragmenter {
 public:
  Defragmenter() = default;

  // "\\.\" and the path's first two characters (C:\x gives \\.\C:); a path
  // shorter than 3 characters or without ":" second (UNC included) raises.
  static std::string GetDeviceFromFileName(const std::string& path);

  // The file's cluster count (the VCN after its last extent) and extents
  // (holes counted), read many extents to a request.
  static void GetFileFragmentationInfo(FileServicesHandle file, std::int64_t& clusters, std::int64_t& extents);
  static void GetFileFragmentationInfo(const std::string& path, std::int64_t& clusters, std::int64_t& extents);

  // The first LCN of the first free run of at least `clusters` clusters;
  // for 0 clusters the first free cluster, or -1 when none is free.
  static std::int64_t GetEmptySpace(FileServicesHandle volume, std::int64_t clusters);
  // The same by device text "\\.\X:" (characters after the sixth ignored).
  static std::int64_t GetEmptySpace(const std::string& device, std::int64_t clusters);

  // Moves the file's data into one free run, in up to
  // "DefragmentRetryCount" passes (default 3), extents that follow each
  // other in the file in one move; a refused move ends its pass, holes stay
  // holes, and the extents are read once a pass. Succeeds only
  // when the file ends with its data extents side by side on the volume;
  // a file the passes moved but left in pieces raises "DefragmentFile: file
  // left in N extents, M before -- retry count exhausted".
  static void DefragmentFile(const std::string& path);
  // Moves the file's first cluster into the first free run of 5 clusters.
  static void FragmentFile(const std::string& path);
  // Replaces the file by one of `size` bytes, made contiguous when it is not.
  static void PreallocateFile(const std::string& path, std::int64_t size);
};

}  // namespace VaultUtilities
