#pragma once
// FileServicesAutoHandle: owns the OS handle of one FileServicesHandle and
// closes it through its provider when it goes out of scope. Ownership moves
// on copy construction and assignment from another auto handle.

#include "storage_io/file_services_handle.h"

class FileServicesAutoHandle {
 public:
  FileServicesAutoHandle() = default;
  explicit FileServicesAutoHandle(const FileServicesHandle& handle);
  // Takes the handle over; `other` keeps a null OS handle.
  FileServicesAutoHandle(FileServicesAutoHandle& other);
  ~FileServicesAutoHandle();

  FileServicesAutoHandle& operator=(HANDLE handle);
  FileServicesAutoHandle& operator=(FileServicesAutoHandle& other);
  FileServicesAutoHandle& operator=(const FileServicesHandle& handle);

  // Takes the parts without closing what was held.
  void attach(const VaultHandle& handle);
  // Gives the parts up; nothing is closed, the OS handle held becomes null.
  VaultHandle detach();
  // Closes through the provider (without counting) and forgets the OS handle.
  void close();

  FileServicesHandle& get() { return handle_; }
  const FileServicesHandle& get() const { return handle_; }
  operator FileServicesHandle&() { return handle_; }
  operator void*() const { return static_cast<void*>(handle_); }

 private:
  // Copies provider and record of `from`, keeping the OS handle and group.
  void takeProviderAndRecord(const VaultHandle& from);

  FileServicesHandle handle_;
};
