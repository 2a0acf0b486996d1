#pragma once
// A named shared-memory block with its companion named mutex ("<name>Mutex"),
// shared by every process of the vault on the machine. The block is created
// zero-filled by the first process and lives while any process keeps it
// open. Both objects are created with mode 0660 for the vault's account and
// group, not open to every account.

#include <string>

#include "platform/sync_objects.h"
#include "platform/win_types.h"

class CSharedMemoryUtil {
 public:
  static const char* const m_cstrSMName;  // "Global\VaultSharedMemory"

  CSharedMemoryUtil();
  explicit CSharedMemoryUtil(const char* name);
  explicit CSharedMemoryUtil(int size);
  CSharedMemoryUtil(const char* name, int size);
  // The copy takes the handles over; the source keeps none, so nothing is
  // released twice.
  CSharedMemoryUtil(CSharedMemoryUtil& other);
  CSharedMemoryUtil& operator=(CSharedMemoryUtil& other);
  virtual ~CSharedMemoryUtil();

  // Creates or opens the block of `size` bytes (and its mutex) and maps it.
  bool Init(int size);
  bool Init(const char* name, int size);
  bool Init(int size, const char* name);

  void* GetData() const { return mapped ? view : nullptr; }
  // Waits for the mutex; true only for a plain acquisition. After an
  // abandoned wait (the last owner died holding it) the caller holds the
  // mutex but gets false.
  bool Lock(DWORD milliseconds);
  bool Unlock();
  // Whether the block existed before Init.
  bool AlreadyExist() const { return alreadyExisted; }

 private:
  void setName(const char* newName);
  void release() noexcept;

  HANDLE mapping = nullptr;
  void* view = nullptr;
  int size = 0;
  bool mapped = false;
  bool alreadyExisted = false;
  std::string mutexName;
  HANDLE mutex = nullptr;
  platform::SyncRef mutexRef;  // the mutex's object, without the handle table
  std::string name;
};

// Holds the block's mutex for its scope, whatever the wait said.
class Locker {
 public:
  explicit Locker(CSharedMemoryUtil& memory);
  ~Locker();
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

 private:
  CSharedMemoryUtil& memory_;
};
