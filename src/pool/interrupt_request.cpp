/*
 * Raises and withdraws a request that the running operations of one task stop, shared between
 * processes through named kernel objects. Setting a request makes a marker for the calling thread,
 * claims a row in the shared table, then sets the event and counts itself on the semaphore.
 * Withdrawing frees the row, takes one count and resets the event only if no other requester is
 * left. Handles are closed last, because withdrawing still needs the event and the semaphore.
 */
#include "pool/interrupt_request.h"

#include <exception>

#include "foundation/log_call.h"
#include "foundation/nt_security_info.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "pool/interrupt_objects.h"

namespace Pool {

namespace {

constexpr int kModule = 54;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kTrace = 16386;
constexpr LONG kMaximumRequesters = 1000000;

using interrupt_objects::Failure;

// A marker: a manual-reset event that is never set; only its existence counts.
HANDLE createMarker(const std::string& name) {
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, EVENT_ALL_ACCESS);
  return CreateEventA(security.GetSecurityAttributes(), TRUE, FALSE, name.c_str());
}

}  // namespace

InterruptRequest::InterruptRequest(const DataObjects::TaskDataObject& task) : task_(task) {}

// A marker disappears by itself once its last handle is closed, so closeHandles() must run even
// when clear() raises. The catch blocks keep an error from leaving the destructor, which would end
// the process.
InterruptRequest::~InterruptRequest() {
  try {
    if (requestSet_) clear();
    if (selfInterruptibleSet_) {
      log_show(kModule, kInformation, "Clearing self interruptible request for task '%s'", task_.name.c_str());
      ResetEvent(selfInterruptibleMarker_);
    }
  } catch (const std::exception& e) {
    log_show(kModule, kError, "Error in Pool::InterruptRequest::~InterruptRequest: %s", e.what());
  } catch (...) {
    log_show(kModule, kError, "%s", "Unknown error in Pool::InterruptRequest::~InterruptRequest");
  }
  closeHandles();
}

void InterruptRequest::SetInterrupt() {
  if (requestSet_) return;
  log_show(kModule, kInformation, "Setting interrupt request for task '%s'", task_.name.c_str());
  if (!requestMarker_) {
    requestMarker_ = createMarker(interrupt_objects::requestMarkerName(task_.guid, GetCurrentThreadId()));
    if (!requestMarker_) interrupt_objects::raise(Failure::CreateEvent, task_.name, GetLastError());
  }
  if (!requesters_.isOpen() &&
      !requesters_.open(interrupt_objects::requestersName(task_.guid), interrupt_objects::kRequesterEntries,
                        interrupt_objects::requestersMutexName(task_.guid))) {
    interrupt_objects::raise(Failure::CreateRequesters, task_.name, GetLastError());
  }
  // Held to the end of the function, the catch block included, so no other requester can come or
  // go between the row, the event and the semaphore.
  HolderTable::Lock lock(requesters_);
  // Recorded first: a checker clears a flag that no live requester holds.
  entry_ = requesters_.claim(GetCurrentThreadId());
  if (!entry_) interrupt_objects::raise(Failure::CreateRequesters, task_.name, ERROR_NOT_ENOUGH_MEMORY);
  entry_->count.store(1);
  try {
    VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, EVENT_ALL_ACCESS);
    interruptEvent_ =
        CreateEventA(security.GetSecurityAttributes(), TRUE, TRUE, interrupt_objects::eventName(task_.guid).c_str());
    if (!interruptEvent_) interrupt_objects::raise(Failure::CreateEvent, task_.name, GetLastError());
    // CreateEventA ignores the initial state when the event already exists, and an earlier
    // requester may have reset it, so it is set explicitly.
    if (GetLastError() == ERROR_ALREADY_EXISTS && !SetEvent(interruptEvent_)) {
      interrupt_objects::raise(Failure::SetEvent, task_.name, GetLastError());
    }
    const std::string semaphoreName = interrupt_objects::semaphoreName(task_.guid);
    // The first requester finds no semaphore and creates it with count 0; each later one adds 1.
    // With three requesters the count is 2.
    semaphore_ = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, semaphoreName.c_str());
    if (semaphore_) {
      // A lost count is only a warning, because clear() decides by the table and not by the
      // semaphore.
      if (!ReleaseSemaphore(semaphore_, 1, nullptr)) {
        log_show(kModule, kWarning, "Could not count the interrupt request for task '%s' (Error #%d)",
                 task_.name.c_str(), static_cast<int>(GetLastError()));
      }
    } else {
      VNTSecurityInfo semaphoreSecurity(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0,
                                        SEMAPHORE_ALL_ACCESS);
      semaphore_ =
          CreateSemaphoreA(semaphoreSecurity.GetSecurityAttributes(), 0, kMaximumRequesters, semaphoreName.c_str());
      if (!semaphore_) interrupt_objects::raise(Failure::CreateSemaphore, task_.name, GetLastError());
    }
  } catch (...) {
    requesters_.free(entry_);
    entry_ = nullptr;
    // A flag that no live requester holds would stop the task's operations for good.
    if (interruptEvent_ && requesters_.others(nullptr).entries == 0) ResetEvent(interruptEvent_);
    closeHandles();
    throw;
  }
  requestSet_ = true;
}

// SetInterrupt() returns early when a request exists, so a plain request can be made
// self-interruptible later. If the marker fails, the request itself stays set until destruction.
void InterruptRequest::SetSelfInterruptibleInterrupt() {
  SetInterrupt();
  if (selfInterruptibleSet_) return;
  selfInterruptibleMarker_ = createMarker(interrupt_objects::selfInterruptibleName(task_.guid));
  if (!selfInterruptibleMarker_) interrupt_objects::raise(Failure::CreateSelfInterruptible, task_.name, GetLastError());
  selfInterruptibleSet_ = true;
}

void InterruptRequest::setInterruptRequestOwner(DWORD threadId) {
  if (!requestMarker_) return;
  // The new marker is made before the old one is closed, so a failure leaves the present owner
  // exempt. Naming the same owner again works too: the second handle keeps the event alive.
  HANDLE marker = createMarker(interrupt_objects::requestMarkerName(task_.guid, threadId));
  if (!marker) interrupt_objects::raise(Failure::CreateEvent, task_.name, GetLastError());
  CloseHandle(requestMarker_);
  requestMarker_ = marker;
  if (entry_) entry_->thread.store(threadId);
}

// The flag goes when no other live requester is left, whatever the
// semaphore counts: a killed requester never took its count back.
void InterruptRequest::clear() {
  log_show(kModule, kTrace, "%s", "Clearing the interrupt request...");
  HolderTable::Lock lock(requesters_);
  requesters_.free(entry_);
  entry_ = nullptr;
  // Two requesters leave a count of 1: the first to end takes it to 0 and sees the other's row,
  // the second finds nothing to take and resets the event.
  const bool consumed = WaitForSingleObject(semaphore_, 0) == WAIT_OBJECT_0;
  if (requesters_.others(nullptr).entries == 0) {
    // Counts left by killed requesters would hold up the next ones' clearing.
    while (consumed && WaitForSingleObject(semaphore_, 0) == WAIT_OBJECT_0) {
    }
    log_show(kModule, kInformation, "Clearing interrupt request for task '%s'", task_.name.c_str());
    ResetEvent(interruptEvent_);
  } else {
    log_show(kModule, kTrace, "Not clearing interrupt request for task '%s'", task_.name.c_str());
  }
}

void InterruptRequest::closeHandles() {
  for (HANDLE* handle : {&requestMarker_, &semaphore_, &selfInterruptibleMarker_, &interruptEvent_}) {
    if (*handle) CloseHandle(*handle);
    *handle = nullptr;
  }
}

}  // namespace Pool
