// The pool command text read back against the vault database: the task
// loaded again, an online or a secondary pool descriptor for the GUID.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "foundation/error.h"
#include "platform/file_system.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "pool_management/pool_operation_command_serializer.h"
#include "storage_locations/storage_locations.h"
#include "tests/pool/pool_database_fixture.h"

namespace {

using Pelmark::PoolOperationCommandSerializer;
using Pool::PoolOperationCommand;
using StorageGroupsLocations::PoolStorageGroup;

// Task "Daily" with the online pool "{on-1}" and the secondary pool
// "{sec-1}" of its secondary group "Sec1".
class PoolCommandTextDatabaseTest : public vault_test::PoolDatabaseTest {
 protected:
  // Builds what both tests read: a disk figure and saved online and secondary areas, then one task
  // whose rows tie it to two pools. The areas are saved before the task gets its secondary group,
  // so "Sec1" already exists when the task row names it.
  void SetUp() override {
    PoolDatabaseTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so this one has to stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(platform::set_disk_space_override("C:\\", 100ull << 30, 200ull << 30));
    std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
    online[0].locations = {location("C:\\Pools\\")};
    StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
    std::vector<PoolStorageGroup> secondary(1, PoolStorageGroup("Sec1"));
    secondary[0].locations = {location("C:\\Sec\\")};
    StorageGroupsLocations::StorageLocations::saveSecondaryArea(secondary);

    const std::uint32_t id = vault_test::addVaultTask(*sql, "PC1");
    DatabaseInterfaces::DbInterfaceManager manager;
    // The task is loaded from its row, changed and written back, so the member matches what the
    // serializer will later load by ID.
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByID(id, task));
    task.secondaryGroup = "Sec1";
    ASSERT_TRUE(manager.administratorInterface()->updateTask(task));
    // Both pools get the same two rows here. Only the secondarystorage row added after the loop
    // tells "{sec-1}" apart from "{on-1}".
    for (const char* guid : {"{on-1}", "{sec-1}"}) {
      sql->exec("INSERT INTO Pool (PoolGUID) VALUES ($1)", {guid});
      sql->exec("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ($1, $2)", {guid, std::to_string(id)});
    }
    sql->exec("INSERT INTO secondarystorage (StorageLocationAlias, TaskID, poolGUID) VALUES ('C:\\Sec\\x', $1, $2)",
              {std::to_string(id), "{sec-1}"});
  }
  static StorageGroupsLocations::StorageLocationWrapper location(const std::string& path) {
    StorageGroupsLocations::StorageLocation plain;
    plain.path = path;
    plain.pathFormattingPolicy = 4;
    return StorageGroupsLocations::StorageLocationWrapper(plain);
  }

  DataObjects::TaskDataObject task;
};

// Runs the same round trip for each pool. What comes back must stem from the database, because the
// text holds only the task ID and the pool GUID.
TEST_F(PoolCommandTextDatabaseTest, RoundTripLoadsTheTaskAndBuildsThePoolsDescriptor) {
  for (const char* guid : {"{on-1}", "{sec-1}"}) {
    SCOPED_TRACE(guid);
    PoolOperationCommand command;
    command.command = 1;
    command.task.reset(new DataObjects::TaskDataObject(task));
    // The row still says "Daily", so reading that name back shows the task was loaded again and
    // not carried in the text.
    command.task->name = "renamed in memory only";
    // An online descriptor is used even for "{sec-1}". The text does not record the class, so the
    // secondary descriptor that comes back must have been chosen from the database.
    command.poolDescriptor.reset(new Pool::OnlinePoolStorageDescriptor(guid, task));
    command.safesets = {3, 4};
    command.parameters = {"one", "two"};
    const std::string text = PoolOperationCommandSerializer::toString(command);
    // The text is wrapped in double quotes and is passed back to fromString with them. Lists are
    // joined by commas, so {3, 4} becomes "3,4".
    EXPECT_EQ(text, "\"PoolCmd:Cmd=1;TaskId=" + std::to_string(task.id) + ";Safesets=3,4;PoolGuid=" + guid +
                        ";Parameters=one,two\"");

    PoolOperationCommand back;
    PoolOperationCommandSerializer::fromString(text, back);
    EXPECT_EQ(back.command, 1);
    ASSERT_TRUE(back.task);
    EXPECT_EQ(back.task->name, "Daily");
    EXPECT_EQ(back.task->guid, task.guid);
    EXPECT_EQ(back.task->secondaryGroup, "Sec1");
    EXPECT_EQ(back.safesets, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(back.parameters, (std::vector<std::string>{"one", "two"}));
    ASSERT_TRUE(back.poolDescriptor);
    EXPECT_EQ(back.poolDescriptor->getPoolGuid(), guid);
    // The kind is checked twice, by class and by the group type the descriptor reports, so that
    // the two cannot drift apart.
    const bool secondary = dynamic_cast<Pool::SecondaryPoolStorageDescriptor*>(back.poolDescriptor.get()) != nullptr;
    EXPECT_EQ(secondary, std::string(guid) == "{sec-1}");
    EXPECT_EQ(back.poolDescriptor->getStorageGroupType(),
              secondary ? DataObjects::SecondaryStorageGroup : DataObjects::OnlineStorageGroup);
  }
}

TEST_F(PoolCommandTextDatabaseTest, TaskUnknownToTheDatabase) {
  PoolOperationCommand command;
  try {
    // This text has no surrounding quotes and no Safesets or Parameters, and the error raised is
    // still the one about the task.
    PoolOperationCommandSerializer::fromString("PoolCmd:Cmd=0;TaskId=999999;PoolGuid={on-1}", command);
    // FAIL records the failure and returns from the test, so the catch below sees only what
    // fromString throws.
    FAIL() << "no error raised";
  } catch (const VaultUtilities::Error& e) {
    EXPECT_STREQ(e.what(), "task not found in PoolOperationCommandSerializer: (Id 999999)");
  }
  // The command is filled in as the text is read, so a failed call leaves a task object behind
  // that holds just the ID asked for.
  ASSERT_TRUE(command.task);
  EXPECT_EQ(command.task->id, 999999u);
}

}  // namespace
