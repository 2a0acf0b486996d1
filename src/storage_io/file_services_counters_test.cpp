// The file services counting into the storage-location counters of the
// stand-in counter library.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/settings.h"
#include "logging/performance_instance_counter_storage_locations.h"
#include "platform/file_api.h"
#include "storage_io/file_services.h"
#include "tests/standins/tibbolt_counters_file.h"
#include "tests/support/counter_library.h"

namespace {

using Locations = PerformanceInstanceCounterStorageLocations;
using tibbolt_standin::CountersView;

// Lower-case spellings for lookups in the view; the lister below gives the same paths in mixed
// case.
const char kLoc1[] = "c:\\vault\\loc1";
const char kLoc2[] = "c:\\vault\\loc2";

// Gives each test two directories, each listed as a storage group of its own so that their counts
// stay apart. Calling init() is left to the tests, because one of them checks what happens before
// it.
class FacadeCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::loadLibrariesFrom(vault_test::standin_dir());
    vault_test::make_dirs(vault_test::root() + "/drives/c/Vault/Loc1");
    vault_test::make_dirs(vault_test::root() + "/drives/c/Vault/Loc2");
    Locations::setStorageLocationLister([] {
      return Locations::StorageGroupPaths{{"C:\\Vault\\Loc1"}, {"C:\\Vault\\Loc2"}};
    });
  }
  // The tests compare exact counts, so nothing may carry over from one to the next.
  void TearDown() override { vault_test::destroyCounters(); }
  std::int64_t count(const char* location, int counter) const {
    return view.value(Tibbolt::StorageLocationGroup, location, counter);
  }
  CountersView view;
  FileServices services;
};

TEST_F(FacadeCountersTest, CallsCountUnderTheStorageLocationOfTheirPathOrHandle) {
  Locations::instance().init();
  ASSERT_TRUE(Locations::pc_inited_);

  EXPECT_TRUE(services.__CreateDirectory("C:\\Vault\\Loc1\\Task", nullptr));
  FileServicesHandle file = services.__CreateFile("C:\\Vault\\Loc2\\pool.dat", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  ASSERT_NE(static_cast<HANDLE>(file), INVALID_HANDLE_VALUE);
  // The calls below pass only the handle, so this id is what ties them to the second location.
  EXPECT_EQ(file.getInstanceId(), static_cast<unsigned>(view.find(Tibbolt::StorageLocationGroup, kLoc2)));
  const char data[] = "0123456789";
  DWORD done = 0;
  // Two writes of 10 and 5 bytes give the 2 calls and 15 bytes expected in the table.
  ASSERT_TRUE(services.__WriteFile(file, data, 10, &done, nullptr));
  ASSERT_TRUE(services.__WriteFile(file, data, 5, &done, nullptr));
  // Without going back to the start, the read would begin at offset 15 and find nothing.
  ASSERT_NE(services.__SetFilePointer(file, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  char back[16] = {};
  // Asks for 16 bytes and gets 15, so the table shows that bytes delivered are counted, not bytes
  // requested.
  ASSERT_TRUE(services.__ReadFile(file, back, sizeof back, &done, nullptr));
  EXPECT_EQ(done, 15u);
  services.__CloseHandle(file);
  EXPECT_EQ(file.getInstanceId(), 0xFFFFFFFFu);
  EXPECT_TRUE(services.__PathFileExists("c:\\VAULT\\loc2\\POOL.DAT"));
  // This path lies in neither location, so its call is expected under "default".
  EXPECT_FALSE(services.__PathFileExists("C:\\Elsewhere\\x"));

  // The rows with 0 check that creating the file was not also counted elsewhere. Counter 45
  // combines both directions: 2 writes and 1 read make 3.
  struct Case {
    const char* location;
    int counter;
    std::int64_t value;
  } cases[] = {
      {kLoc1, 30, 1},                      // create directory
      {kLoc1, 11, 0},     {kLoc2, 11, 1},  // create file
      {kLoc2, 35, 2},                      // write calls
      {kLoc2, 36, 15},                     // bytes written
      {kLoc2, 12, 1},                      // read calls
      {kLoc2, 40, 15},                     // bytes read
      {kLoc2, 45, 3},                      // read and write calls
      {kLoc2, 44, 1},                      // close
      {kLoc2, 39, 1},                      // existence test, in other letter case
      {"default", 39, 1}, {"default", 11, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(count(c.location, c.counter), c.value) << c.location << " " << c.counter;
  // Elapsed time varies and may come out as 0, so only the lower bound can be checked.
  EXPECT_GE(count(kLoc2, 46), 0);  // microseconds of the transfers
}

TEST_F(FacadeCountersTest, NothingCountsBeforeInitOrWithCountingDisabled) {
  EXPECT_TRUE(services.__CreateDirectory("C:\\Vault\\Loc1\\Early", nullptr));  // before init
  // Has to come before init(), which must then leave pc_inited_ false.
  sys_setconfignum("EnablePerformanceCounters", 0);
  Locations::instance().init();
  EXPECT_FALSE(Locations::pc_inited_);
  EXPECT_EQ(services.getGroupInstance("C:\\Vault\\Loc1"), nullptr);
  EXPECT_TRUE(services.__CreateDirectory("C:\\Vault\\Loc1\\Late", nullptr));
  EXPECT_TRUE(services.__PathFileExists("C:\\Vault\\Loc1\\Late"));
  // Scans every instance slot instead of looking up a location, for the two counters that the
  // calls above would have raised.
  for (int i = 0; i < tibbolt_standin::kMaxInstances; ++i) {
    for (int counter : {30, 39}) EXPECT_EQ(view.value(i, counter), 0);
  }
}

}  // namespace
