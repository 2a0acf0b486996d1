/*
 * Holds one file handle and closes it through the provider stored beside it. The assignments call
 * close() first, unless the incoming OS handle is the one already held, and each change made here
 * ends in takeProviderAndRecord. The counter group stays with the object: neither attach, detach
 * nor assignment moves it.
 */
#include "storage_io/file_services_auto_handle.h"

#include <exception>
#include <string>

#include "foundation/log_call.h"
#include "storage_io/file_services_if.h"

FileServicesAutoHandle::FileServicesAutoHandle(const FileServicesHandle& handle) : handle_(handle) {}

FileServicesAutoHandle::FileServicesAutoHandle(FileServicesAutoHandle& other) { attach(other.detach()); }

FileServicesAutoHandle::~FileServicesAutoHandle() {
  try {
    // An exception leaving a destructor would end the program, so failures are logged instead.
    close();
  } catch (const std::exception& error) {
    log_show(nullptr, 1, 4099,
             std::string("Error in FileServicesAutoHandle::~FileServicesAutoHandle: ") + error.what());
  } catch (...) {
    log_show(nullptr, 1, 4099, std::string("Unknown error in FileServicesAutoHandle::~FileServicesAutoHandle"));
  }
}

FileServicesAutoHandle& FileServicesAutoHandle::operator=(HANDLE handle) {
  if (handle == static_cast<void*>(handle_)) return *this;
  close();
  // Provider and record stay, so the new handle will be closed through the same provider.
  VaultHandle parts = handle_.vaultHandle();
  parts.handle = handle;
  takeProviderAndRecord(parts);
  return *this;
}

FileServicesAutoHandle& FileServicesAutoHandle::operator=(FileServicesAutoHandle& other) {
  if (&other == this) return *this;
  if (static_cast<void*>(other.handle_) == static_cast<void*>(handle_)) {
    // Closing first would end the very handle being assigned. Two null handles also come here.
    VaultHandle parts = other.handle_.vaultHandle();
    parts.handle = static_cast<void*>(handle_);
    takeProviderAndRecord(parts);
    return *this;
  }
  close();
  takeProviderAndRecord(other.detach());
  return *this;
}

FileServicesAutoHandle& FileServicesAutoHandle::operator=(const FileServicesHandle& handle) {
  if (static_cast<void*>(handle) != static_cast<void*>(handle_)) close();
  takeProviderAndRecord(handle.vaultHandle());
  return *this;
}

void FileServicesAutoHandle::attach(const VaultHandle& handle) { takeProviderAndRecord(handle); }

VaultHandle FileServicesAutoHandle::detach() {
  VaultHandle parts = handle_.vaultHandle();
  VaultHandle kept = parts;
  kept.handle = nullptr;
  takeProviderAndRecord(kept);
  return parts;
}

void FileServicesAutoHandle::close() {
  if (static_cast<void*>(handle_) == nullptr) return;
  boost::shared_ptr<VaultStorageApi::FileServicesIf> api = handle_.api();
  // Its destructor runs on every exit, so a close that throws still leaves a null handle and is
  // not tried again.
  struct Forget {
    FileServicesAutoHandle* self;
    ~Forget() {
      VaultHandle parts = self->handle_.vaultHandle();
      parts.handle = nullptr;
      self->takeProviderAndRecord(parts);
    }
  } forget{this};
  if (api) api->__CloseHandle(handle_);
}

// The OS handle comes from the argument too; only the group is kept. The copy is complete before
// handle_ changes, so the argument may refer into handle_.
void FileServicesAutoHandle::takeProviderAndRecord(const VaultHandle& from) {
  FileServicesHandle replaced(from);
  replaced.setPerformanceCounterGroupInstance(handle_.getPerformanceCounterGroupInstance());
  handle_ = replaced;
}
