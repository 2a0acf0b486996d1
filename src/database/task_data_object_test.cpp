/*
 * Covers the defaults of a fresh task record, its log text and its copy behaviour.
 */
#include "database/task_data_object.h"

#include <gtest/gtest.h>

namespace {

using DataObjects::TaskDataObject;

TEST(TaskDataObject, DefaultsAreAnEnabledTaskInDefaultMode) {
  TaskDataObject task;
  EXPECT_EQ(task.status, TaskDataObject::Enabled);
  EXPECT_EQ(task.operatingMode, 0u);
  EXPECT_EQ(task.synchLocationPathPolicy, 4u);
  EXPECT_EQ(task.id, 0u);
  EXPECT_EQ(task.replicated, 0);
  EXPECT_TRUE(task.replicationProperties.empty());
  EXPECT_FALSE(task.standalone);
  EXPECT_TRUE(task.name.empty());
}

TEST(TaskDataObject, LogStringEndsInABlank) {
  TaskDataObject task;
  task.name = "T";
  task.guid = "G";
  task.id = 7;
  EXPECT_EQ(task.toLogString(), "T (G, #7) ");
  // The largest 32-bit id would come out as -1 if it passed through a signed int.
  task.id = 4294967295u;  // shown unsigned
  EXPECT_EQ(task.toLogString(), "T (G, #4294967295) ");
}

TEST(TaskDataObject, CopiesAreIndependentAndSelfAssignmentKeepsTheRecord) {
  TaskDataObject task;
  task.id = 3;
  task.name = "Daily";
  task.replicationProperties.push_back({"pkg", {{0, "1"}}});
  TaskDataObject copy(task);
  // The change is made inside a nested element, so a copy that shared its property list with the
  // original would show up here.
  copy.replicationProperties.front().values[0] = "0";
  copy.name = "Other";
  EXPECT_EQ(task.replicationProperties.front().values[0], "1");
  EXPECT_EQ(task.name, "Daily");

  TaskDataObject& same = task;
  // The assignment has the same object on both sides; an operator that cleared the target before
  // reading the source would lose the name and the properties.
  task = same;
  EXPECT_EQ(task.id, 3u);
  EXPECT_EQ(task.replicationProperties.size(), 1u);
  EXPECT_EQ(task.name, "Daily");
}

}  // namespace
