#pragma once
// What the tests of the location selectors share: drives D:, E: and F: with
// a Pool folder each, the test's own policy database, the thread's log, a
// connection policy that no share gets through, and plain locations.

#include <stdexcept>
#include <string>

#include "foundation/settings.h"
#include "storage_locations/abstract_connection_policy.h"
#include "storage_locations/storage_location_selector.h"
#include "storage_locations/storage_location_wrapper.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/storage_policy_database.h"

namespace vault_test {

constexpr std::uint64_t kGiB = 1073741824ull;

class RefusingShares : public StorageGroupsLocations::AbstractConnectionPolicy {
 public:
  boost::shared_ptr<VaultUtilities::DeviceShare> connect(std::string& path, const std::string&, const std::string&,
                                                         bool*) override {
    throw std::runtime_error("cannot reach " + path);
  }
};

inline StorageGroupsLocations::StorageLocationWrapper plainLocation(const std::string& path,
                                                                    const std::string& policy = "",
                                                                    bool readOnly = false) {
  StorageGroupsLocations::StorageLocation plain;
  plain.path = path;
  plain.storagePolicy = policy;
  plain.readOnly = readOnly;
  return StorageGroupsLocations::StorageLocationWrapper(plain);
}

class SelectorFixture : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    // The thread reads the trace level with its first line.
    sys_setconfignum("LogTraceLevel", 1);
    openLog();
    StoragePolicyDatabase::install();
    for (const char* drive : {"d", "e", "f"}) make_dirs(root() + "/drives/" + drive + "/Pool");
  }
  void TearDown() override {
    g_applyOptimizeStoragePolicy = false;
    StoragePolicyDatabase::remove();
    LogFileTest::TearDown();
  }
};

}  // namespace vault_test
