#pragma once
// Tests of the pool engine loaded by name: the stand-in engine
// "Drumlet.dll" from the stand-in directory, its counters read without
// loading it, and a pool descriptor with one fixed index location.

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "formats/pool_storage_descriptor.h"
#include "foundation/settings.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

// What the stand-in engine in `directory` counted; all zero while it is not loaded.
struct DrumletCounters {
  bool loaded = false;
  int loads = 0;
  int made = 0;
  int live = 0;
  int mostConcurrentEntries = 0;
};

inline DrumletCounters drumletCounters(const std::string& directory = standin_dir()) {
  DrumletCounters counters;
  void* library = ::dlopen((directory + "/libDrumlet.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) return counters;
  auto read = [library](const char* name) {
    int (*counter)() = reinterpret_cast<int (*)()>(::dlsym(library, name));
    return counter ? counter() : -1;
  };
  counters.loaded = true;
  counters.loads = read("DrumletLoads");
  counters.made = read("DrumletFactoriesMade");
  counters.live = read("DrumletLiveFactories");
  counters.mostConcurrentEntries = read("DrumletMostConcurrentEntries");
  ::dlclose(library);
  return counters;
}

// Engine libraries come from `directory` (a POSIX path).
inline void useEngineDirectory(const std::string& directory) {
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", directory.c_str());
}

class FixedPoolDescriptor : public Pool::PoolStorageDescriptor {
 public:
  FixedPoolDescriptor(const std::string& guid, const std::string& location) : guid_(guid), location_(location) {}
  std::string getPoolGuid() const override { return guid_; }
  std::string getNextPoolFileLocation(const std::string&, std::uint64_t) override { return location_; }
  std::string getPoolIndexLocation(std::int32_t, std::uint64_t) override { return location_; }
  void updateDbPoolLocations() override {}
  std::uint64_t getMaxPoolFileSize() override { return 0; }
  DataObjects::StorageGroupType getStorageGroupType() const override { return DataObjects::NoStorageGroup; }
  boost::shared_ptr<StorageGroupsLocations::AbstractConnectionPolicy> getConnectPolicy() override { return {}; }

 private:
  std::string guid_;
  std::string location_;
};

}  // namespace vault_test
