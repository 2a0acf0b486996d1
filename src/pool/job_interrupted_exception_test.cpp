/*
 * Checks the message, the type and the three query methods of each kind of interruption, and that
 * the exception can be caught through its standard base class.
 */
#include "pool/job_interrupted_exception.h"

#include <gtest/gtest.h>

#include <string>

#include "database/task_data_object.h"

namespace {

using Pool::JobInterruptedException;

// The task constructor must give type 0 by itself, while the other three rows pass their type in.
TEST(JobInterruptedExceptionTest, TextsAndTypesOfTheFourKinds) {
  DataObjects::TaskDataObject task;
  task.name = "Nightly C";
  task.guid = "{0A1B}";
  struct Case {
    JobInterruptedException raised;
    const char* text;
    int type;
  } cases[] = {
      {JobInterruptedException(task), "Interrupt request from other application detected for task 'Nightly C'", 0},
      {JobInterruptedException(4100, 4101, JobInterruptedException::Cancelled),
       "STOP request received for process 4100, thread 4101", 1},
      {JobInterruptedException(7, 8, JobInterruptedException::TimedOut),
       "STOP request received for process 7, thread 8 due to timeout", 2},
      {JobInterruptedException(7, 9, JobInterruptedException::MaintenanceService),
       "STOP request received for process 7, thread 9 from the maintenance service", 3},
  };
  for (const Case& c : cases) {
    // A copy keeps what the original says.
    const JobInterruptedException copy = c.raised;
    // The text is compared as a std::string, since EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_EQ(c.text, std::string(copy.what())) << c.type;
    EXPECT_EQ(c.type, copy.type());
    // Each query must hold for its own type and fail for the rest, so type 0 answers false to all
    // three.
    EXPECT_EQ(c.type == 1, copy.isCancelled()) << c.type;
    EXPECT_EQ(c.type == 2, copy.isTimedOut()) << c.type;
    EXPECT_EQ(c.type == 3, copy.isMaintenanceInterrupted()) << c.type;
  }
}

TEST(JobInterruptedExceptionTest, IsCaughtAsAStandardException) {
  try {
    throw JobInterruptedException(1, 2, JobInterruptedException::Cancelled);
  } catch (const std::exception& e) {
    EXPECT_STREQ("STOP request received for process 1, thread 2", e.what());
  }
}

}  // namespace
