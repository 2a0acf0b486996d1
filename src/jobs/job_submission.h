#pragma once
// Job submission: every background job starts as a command line handed to
// the queue manager. Submissions normally go over its RPC protocol, one
// connection each; a host that contains the queue manager installs direct
// calls instead. Tests may install a submitter that replaces sys_submit.

#include <cstdint>
#include <functional>
#include <list>

#include "database/job_calls.h"
#include "jobs/qm_interface.h"

namespace DataObjects {
class TaskDataObject;
}

// The same to "QO_MAINTENANCE"; a non-zero task id appends
// "QO_MAINTENANCE_TASK_ID" and the id. Throws std::exception while the
// queue manager is stopping.
int sys_submitMaintenance(const char* program, const char* reserved1, const char* reserved2,
                          SubmitPriority priority, int argumentCount, const char* const* arguments,
                          int maintenanceTaskId);

// Submits the task's clean-up job: to "QO_BATCH" when the vault is out of
// storage, else to the maintenance queue; nothing when "SubmitTaskCleanup"
// is 0. The outcome goes to the log; the stopping queue manager's
// exception passes.
void sys_submitTaskCleanupJob(const DataObjects::TaskDataObject& task);

typedef std::uint32_t (*DirectSubmitCall)(const QmInterface::QueueJobRequest* request, std::uint64_t* jobId);
typedef std::uint32_t (*DirectListQueuesCall)(std::list<QmInterface::QueueParams>* queues);

// Direct mode is in force while both calls are set.
void set_direct_QueueManager_calls(DirectSubmitCall submit, DirectListQueuesCall listQueues);

typedef std::function<int(const char* queue, const char* program, SubmitPriority priority, int argumentCount,
                          const char* const* arguments)>
    JobSubmitter;

// Installs a submitter that sys_submit calls instead of doing the work
// (empty: the real submission) and returns the one it replaces.
JobSubmitter setJobSubmitter(const JobSubmitter& submitter);
