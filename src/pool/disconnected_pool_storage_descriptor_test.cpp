/*
 * Pins down what a pool descriptor answers when there is only a directory and no database behind
 * it. The first tests build the descriptor directly from a path and check locations, file names
 * and the file size limit; the last one reaches it through createPoolDescriptorForPeripheral.
 * Raised texts are compared literally, so a reworded message in the descriptor fails here. The
 * size limit is state of the whole process, while the path strategy belongs to one object.
 */
#include "pool/disconnected_pool_storage_descriptor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/settings.h"
#include "pool/pool_descriptor_for_peripheral.h"
#include "tests/support/raised_text.h"

namespace {

using Pool::DisconnectedPoolStorageDescriptor;

TEST(DisconnectedPoolStorageDescriptorTest, EveryLocationIsTheDirectory) {
  DisconnectedPoolStorageDescriptor pool("E:\\Export\\T1");
  EXPECT_EQ(pool.getPoolGuid(), "");
  EXPECT_EQ(pool.getTaskGuid(), "");
  EXPECT_EQ(pool.getNextPoolFileLocation("a.PF", 0), "E:\\Export\\T1\\");
  // Neither the location number nor the size has a say in the answer: 0, 1 and 2 give the same
  // directory, with the closing backslash added.
  for (int location : {0, 1, 2}) EXPECT_EQ(pool.getPoolIndexLocation(location, 4096), "E:\\Export\\T1\\");
  EXPECT_EQ(pool.getStorageGroupType(), DataObjects::NoStorageGroup);
  EXPECT_EQ(pool.getCurrentPathStrategy(), StorageGroupsLocations::OneDirectoryFiles);
  pool.updateDbPoolLocations();
  pool.connectPath("\\\\nowhere\\share");  // does nothing
  EXPECT_EQ(vault_test::raisedText([&] { pool.getConnectPolicy(); }),
            "Not Implemented:  Pool::DisconnectedPoolStorageDescriptor::getConnectPolicy");
  // A path that already ends in a backslash does not get a second one.
  EXPECT_EQ(DisconnectedPoolStorageDescriptor("E:\\Export\\").getPoolIndexLocation(0, 0), "E:\\Export\\");
}

TEST(DisconnectedPoolStorageDescriptorTest, FileNamesFollowThePathStrategy) {
  // With OneDirectoryFiles, fullPath true puts the directory before a bare name but leaves a name
  // that has a path alone; false keeps what follows the last backslash, so "D:\x\" gives an empty
  // name. UnchangedFileNames ignores fullPath.
  struct Case {
    StorageGroupsLocations::PathStorageStrategy strategy;
    const char* name;
    bool fullPath;
    const char* formatted;
  } cases[] = {
      {StorageGroupsLocations::OneDirectoryFiles, "00000001.PF", true, "E:\\Export\\00000001.PF"},
      {StorageGroupsLocations::OneDirectoryFiles, "D:\\x\\00000001.PF", true, "D:\\x\\00000001.PF"},
      {StorageGroupsLocations::OneDirectoryFiles, "D:\\x\\00000001.PF", false, "00000001.PF"},
      {StorageGroupsLocations::OneDirectoryFiles, "00000001.PF", false, "00000001.PF"},
      {StorageGroupsLocations::OneDirectoryFiles, "D:\\x\\", false, ""},
      {StorageGroupsLocations::UnchangedFileNames, "D:\\x\\00000001.PF", false, "D:\\x\\00000001.PF"},
      {StorageGroupsLocations::UnchangedFileNames, "00000001.PF", true, "00000001.PF"},
  };
  for (const Case& c : cases) {
    DisconnectedPoolStorageDescriptor pool("E:\\Export");
    pool.setPathStrategy(c.strategy);
    EXPECT_EQ(pool.formatPoolFileName(c.name, c.fullPath), c.formatted) << c.name << " " << c.fullPath;
  }
  DisconnectedPoolStorageDescriptor pool("E:\\Export");
  // The value 3 is accepted by the setter; the refusal comes when a name is formatted.
  pool.setPathStrategy(static_cast<StorageGroupsLocations::PathStorageStrategy>(3));
  EXPECT_EQ(vault_test::raisedText([&] { pool.formatPoolFileName("a", true); }),
            "Unknown path strategy passed to the Disconnected Pool Storage Descriptor");
}

TEST(DisconnectedPoolStorageDescriptorTest, LargestPoolFileComesFromTheSettingOnce) {
  // The setting has to be written before the process first asks for the limit, because the value
  // read then is kept.
  sys_setconfignum("DisconnectedPoolFileSize", 1048576);
  DisconnectedPoolStorageDescriptor pool("E:\\Export");
  EXPECT_EQ(pool.getMaxPoolFileSize(), 1048576u);
  sys_setconfignum("DisconnectedPoolFileSize", 2097152);
  // A second object still reports 1048576 although the setting is now 2097152.
  EXPECT_EQ(DisconnectedPoolStorageDescriptor("F:\\").getMaxPoolFileSize(), 1048576u) << "read once per process";
}

TEST(DisconnectedPoolStorageDescriptorTest, LargestPoolFileDefaultsTo512MiB) {
  // 536870912 is 512 * 1024 * 1024.
  EXPECT_EQ(DisconnectedPoolStorageDescriptor("E:\\Export").getMaxPoolFileSize(), 536870912u);
}

TEST(DisconnectedPoolStorageDescriptorTest, PeripheralWithoutPoolBitsGivesADisconnectedDescriptor) {
  DataObjects::TaskDataObject task;
  // The task has a guid so that the empty getTaskGuid below shows it is not passed on.
  task.guid = "{task}";
  for (std::uint32_t word : {0u, 0x40000u, 0x80000u, 0xFFu}) {
    const boost::shared_ptr<Pool::PoolStorageDescriptor> pool =
        Pool::createPoolDescriptorForPeripheral(word, "E:\\Mount\\{pool}", task);
    EXPECT_EQ(pool->getStorageGroupType(), DataObjects::NoStorageGroup) << word;
    EXPECT_EQ(pool->getPoolIndexLocation(0, 0), "E:\\Mount\\{pool}\\") << word;
    EXPECT_EQ(pool->getTaskGuid(), "") << word;
  }
  DataObjects::PoolDataObject record;
  // This overload takes the directory from the record's poolGuid.
  record.poolGuid = "E:\\Mount\\{p2}";
  EXPECT_EQ(Pool::createPoolDescriptorForPeripheral(0, record, task)->getNextPoolFileLocation("", 0),
            "E:\\Mount\\{p2}\\");
}

}  // namespace
