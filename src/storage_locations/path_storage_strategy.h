#pragma once
// How a pool's file names are laid out on its storage.

#include <cstdint>

namespace StorageGroupsLocations {

enum PathStorageStrategy : std::int32_t {
  UnchangedFileNames = 1,  // the engine's file names are used as they are
  OneDirectoryFiles = 2,   // all pool files lie in one directory
};

}  // namespace StorageGroupsLocations
