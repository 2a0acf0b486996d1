/*
 * Tests the walk over a computer and its tasks without a real database. SetUp installs a factory
 * creator whose administrator interface answers from the global `store`, so a test fills the
 * store, calls the public functions and then looks at what was read. The store also counts
 * factories and can make task reads fail.
 */
#include "database/get_object_state.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/memory_global_settings.h"

namespace {

using namespace DataObjects;
using namespace DatabaseInterfaces;

// One computer (id 1) with the tasks of `tasks`; counts factories and reads.
struct Store {
  std::vector<TaskDataObject> tasks;
  // The ids in the order in which they were asked for, which shows where a walk stopped.
  std::vector<std::uint32_t> taskReads;
  int factories = 0;
  bool failTaskReads = false;
};
Store store;

class MemoryAdministrator : public vault_test::MemoryGlobalSettings {
 public:
  MemoryAdministrator() : MemoryGlobalSettings(settings) {}
  bool getComputerByID(std::uint32_t id, ComputerDataObject& computer) override {
    computer.id = id;
    // Computer 1 is the only one that exists; other ids count as not found.
    return id == 1;
  }
  void selectTaskByComputerID(std::uint32_t, std::vector<TaskDataObject>& tasks) override { tasks = store.tasks; }
  bool selectTaskByID(std::uint32_t id, TaskDataObject& task) override {
    // Noted before the failure is raised, so failed reads are recorded too.
    store.taskReads.push_back(id);
    if (store.failTaskReads) throw std::runtime_error("database down");
    for (const TaskDataObject& stored : store.tasks) {
      if (stored.id == id) task = stored;
    }
    return true;
  }

 private:
  std::map<std::string, std::string> settings;
};

class MemoryFactory : public VaultInfoFactory {
 public:
  ApplicationInterface* createApplicationInterface() override { return nullptr; }
  AdministratorInterface* createAdministratorInterface() override { return new MemoryAdministrator; }
  BillingCodeInterface* createBillingCodeInterface() override { return nullptr; }
  ReplicationInterface* createReplicationInterface() override { return nullptr; }
  static VaultInfoFactory* create() {
    ++store.factories;
    return new MemoryFactory;
  }
};

TaskDataObject task(std::uint32_t id, std::uint32_t status, std::uint32_t mode) {
  TaskDataObject made;
  made.id = id;
  made.status = status;
  made.operatingMode = mode;
  return made;
}

class GetObjectStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is global, so counts and tasks from an earlier test would carry over without this
    // reset.
    store = Store();
    setFactoryCreator(&MemoryFactory::create);
  }
  void TearDown() override { setFactoryCreator(nullptr); }
};

TEST_F(GetObjectStateTest, StopsAskingOnceBothStatesAreMixed) {
  // Tasks 10 and 11 differ in both status and mode, so both values are 4 after the second read,
  // and 12 and 13 must not be asked for.
  store.tasks = {task(10, 1, 0), task(11, 0, 2), task(12, 1, 0), task(13, 1, 0)};
  ObjectDisabilityState state;
  EXPECT_EQ(1, GetObjectState(COPY_COMPUTER, 1, true, state));
  EXPECT_TRUE((state == ObjectDisabilityState{4, 4}));
  EXPECT_EQ((std::vector<std::uint32_t>{10, 11}), store.taskReads);
}

TEST_F(GetObjectStateTest, UnwalkedContainersTouchNoDatabase) {
  for (CopyObjectType type : {COPY_CUSTOMER, COPY_LOCATION, COPY_COMPUTER}) {
    // Starts at 3, which the walk does not produce, so the zeros checked below must have been
    // written by the call.
    ObjectDisabilityState state{3, 3};
    EXPECT_EQ(1, GetObjectState(type, 1, false, state));
    EXPECT_TRUE((state == ObjectDisabilityState{0, 0}));
  }
  EXPECT_EQ(0, store.factories);
}

TEST_F(GetObjectStateTest, AnErrorAnswersZeroAndLeavesTheState) {
  store.tasks = {task(10, 1, 0)};
  // The error is raised in the task read, one level below the computer asked for, and has to pass
  // through the computer's walk to reach GetObjectState.
  store.failTaskReads = true;
  ObjectDisabilityState state{3, 3};
  EXPECT_EQ(0, GetObjectState(COPY_COMPUTER, 1, true, state));
  EXPECT_TRUE((state == ObjectDisabilityState{3, 3}));
  ObjectStateMap states;
  EXPECT_EQ(0, GetObjectStates(states));  // the library does not fill maps
}

}  // namespace
