#pragma once
// Pool::InterruptRequest: asks the running pool operations on a task, in any
// process, to stop (they see it through PoolOpInterruptChecker), for as long
// as the object lives. The thread that made the request is spared unless
// the request is self-interruptible; setInterruptRequestOwner hands that
// exemption to another thread.
//
// Requests overlap: the task's interrupt event stays set until the last live
// requester ends. The requester semaphore counts the requesters beyond the
// first; beside it a table of the live requesters (process, its start,
// thread) lets the last live one clear the flag even when a requester was
// killed and left its count behind. Every change of the event, the
// semaphore and the table runs under the table's robust mutex.
//
// One thread uses an object; the destructor never raises.

#include "database/task_data_object.h"
#include "platform/win_types.h"
#include "pool/holder_table.h"

namespace Pool {

class InterruptRequest {
 public:
  // Holds no objects until SetInterrupt.
  explicit InterruptRequest(const DataObjects::TaskDataObject& task);
  ~InterruptRequest();
  InterruptRequest(const InterruptRequest&) = delete;
  InterruptRequest& operator=(const InterruptRequest&) = delete;

  // Sets the task's interrupt flag, the calling thread excepted; once per
  // object. Raises std::exception when an object cannot be made.
  void SetInterrupt();
  // SetInterrupt, and the calling thread is interrupted too.
  void SetSelfInterruptibleInterrupt();
  // The thread `threadId` becomes the one the request spares (only once a
  // request is set).
  void setInterruptRequestOwner(DWORD threadId);

 private:
  void clear();
  void closeHandles();

  HANDLE interruptEvent_ = nullptr;
  HANDLE selfInterruptibleMarker_ = nullptr;
  HANDLE semaphore_ = nullptr;
  bool requestSet_ = false;
  bool selfInterruptibleSet_ = false;
  DataObjects::TaskDataObject task_;
  HANDLE requestMarker_ = nullptr;
  HolderTable requesters_;
  HolderTable::Entry* entry_ = nullptr;  // this request's row of requesters_
};

}  // namespace Pool
