/*
 * Exchanges the held handle atomically, so each closing path works on the value it took out
 * itself; null and INVALID_HANDLE_VALUE are never closed.
 */
#include "foundation/handle_holder.h"

#include "platform/handle_table.h"

HandleHolder hServerStopEvent;

namespace {

void closeStored(HANDLE handle) {
  if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

}  // namespace

HandleHolder::~HandleHolder() { closeStored(handle_.exchange(nullptr)); }

HandleHolder& HandleHolder::operator=(HANDLE handle) {
  HANDLE previous = handle_.exchange(handle);
  if (previous != handle) closeStored(previous);
  return *this;
}
