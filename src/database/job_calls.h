#pragma once
// The job-layer calls made from below it (the database objects, the synch
// sets, the protocol's process registration): a job handed to the queue
// manager, and a task's display name. Declared here so that those layers
// stay below jobs; jobs/job_submission.cpp and jobs/process_services.cpp
// define them.

#include <string>

// Over int: callers pass numbers outside the named values, which are sent as 0.
enum SubmitPriority : int {
  SUBMIT_PRIORITY_LOW = 0,
  SUBMIT_PRIORITY_NORMAL,
  SUBMIT_PRIORITY_HIGH,
  SUBMIT_PRIORITY_REALTIME
};

// Submits `program` (optionally followed by its own arguments) and the
// non-null entries of `arguments` to the queue named `queue` (null or empty:
// "QO_BATCH", matched without case). The two reserved texts are not used.
// 1 when the queue manager accepted the job, 0 on every failure; never throws.
int sys_submit(const char* queue, const char* program, const char* reserved1, const char* reserved2,
               SubmitPriority priority, int argumentCount, const char* const* arguments);

// The task's display hierarchy ("customer/location/computer/task") as the
// vault database composes it; database errors pass to the caller.
std::string getTaskHierarchy(int taskId);
std::string getTaskHierarchy(const std::string& taskGuid);
