#pragma once
// The provider mode of the process: the setting "FileServicesMode" (default
// 0), read once on first use; a FileServices made with a mode overwrites it.

#include <atomic>

#include "foundation/static_singleton.h"

namespace VaultStorageApi {

enum FileServicesMode {
  FileServicesModeAutoNoUNC = -1,  // automatic without the UNC rule
  FileServicesModeAuto = 0,
  FileServicesModeLocal = 1,
  FileServicesModeUNC = 2,
  FileServicesModeWinApi = 3,
  FileServicesModeErrorTest = 4,
  FileServicesModeCloud = 5,
};

}  // namespace VaultStorageApi

class FileServicesModeHolder : public StaticSingleton::CStaticSingleton<FileServicesModeHolder> {
 public:
  FileServicesModeHolder();

  void setMode(int value) { mode.store(value, std::memory_order_relaxed); }

  // Read without a lock at every provider choice; meant to change at start-up.
  std::atomic<int> mode;
};

// The name the start-up code knows the holder by.
typedef FileServicesModeHolder FileServicesModeSetting;
