#pragma once
// The named events of a maintenance run's worker threads: one interrupt
// event each, which a cancel of the run sets and the thread's pool
// operations poll, and one job-done event each, which the cancel waits for.

#include <cstdint>

#include "platform/win_types.h"

// Test seam: the milliseconds the maintenance waits count for one second of
// their settings (a minute is sixty of them); 0 restores 1000.
void setMaintenanceSecondForTesting(DWORD milliseconds);

// Inside a host (VaultCommandSession::isDllRun) these make or open a worker
// thread's named events and return a handle the caller closes; outside one
// they do nothing and return null. Failures raise std::runtime_error.
// "Global\InterruptMaintenanceOperation_<id>", manual reset, not signalled when new.
HANDLE createMaintenanceInterruptEvent(const std::uint32_t& threadId);
HANDLE createMaintenanceInterruptEvent();
// "Global\JobDone_<id>", manual reset, signalled when new.
HANDLE createJobDoneEvent(const std::uint32_t& threadId);
// Sets the thread's interrupt event and returns its handle.
HANDLE SetMaintenanceInterruptRequest(const std::uint32_t& threadId);
