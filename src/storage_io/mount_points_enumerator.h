#pragma once
// VaultUtilities::MountPointsEnumerator: the fixed volumes of the computer,
// one mount path each (the drive root, or with the setting
// "TestMountPoints" a folder mount point where the volume has one). The
// search stays open between calls; open and close start it again.

#include <string>

#include "foundation/file_name.h"
#include "platform/win_types.h"

namespace VaultUtilities {

class MountPointsEnumerator {
 public:
  MountPointsEnumerator();
  MountPointsEnumerator(const MountPointsEnumerator&) = delete;
  MountPointsEnumerator& operator=(const MountPointsEnumerator&) = delete;
  ~MountPointsEnumerator();

  void open();
  void close();
  // The next fixed volume's mount path; false when none is left (the
  // argument then unchanged). Raises "findVolume failed with %d" when the
  // search fails for another reason than its end.
  bool getNext(VFileName& mountPath);

 private:
  // Moves to the next volume; false at the end.
  bool findVolume();
  // Moves to the next fixed volume; false at the end.
  bool findValidVolume();
  static bool isValidVolume(const std::string& volume);
  // The volume's mount path, or empty when it has none.
  std::string getVolumeMountPoint() const;

  HANDLE searchHandle;
  std::string currentVolume;
  bool testMountPoints;
};

}  // namespace VaultUtilities
