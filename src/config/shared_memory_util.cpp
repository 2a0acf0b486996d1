/*
 * Creates or opens a named block of shared memory, with a named mutex beside it that processes
 * using the same name share. Constructors without a size only set the names; Init creates the
 * mutex, then maps the block while holding it. Lock and Unlock work through the mutexRef that Init
 * fills, so Init comes first, and Locker pairs them over a scope. One object at a time owns the
 * handles and the view.
 */
#include "config/shared_memory_util.h"

#include <cstring>
#include <exception>

#include "foundation/log_call.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

const char* const CSharedMemoryUtil::m_cstrSMName = "Global\\VaultSharedMemory";

CSharedMemoryUtil::CSharedMemoryUtil() { setName(m_cstrSMName); }

CSharedMemoryUtil::CSharedMemoryUtil(const char* name) { setName(name); }

CSharedMemoryUtil::CSharedMemoryUtil(int size) : CSharedMemoryUtil() { Init(size); }

CSharedMemoryUtil::CSharedMemoryUtil(const char* name, int size) : CSharedMemoryUtil(name) { Init(size); }

CSharedMemoryUtil::CSharedMemoryUtil(CSharedMemoryUtil& other) { *this = other; }

// Assignment hands over ownership: this object releases what it held, and the source loses its
// mapping, view and mutex, so that its destructor does not close them a second time. The copy
// constructor works the same way, which is why both take a non-const source.
CSharedMemoryUtil& CSharedMemoryUtil::operator=(CSharedMemoryUtil& other) {
  if (this == &other) return *this;
  release();
  mapping = other.mapping;
  view = other.view;
  size = other.size;
  mapped = other.mapped;
  alreadyExisted = other.alreadyExisted;
  mutexName = other.mutexName;
  mutex = other.mutex;
  mutexRef = std::move(other.mutexRef);
  name = other.name;
  other.mapping = nullptr;
  other.view = nullptr;
  other.mapped = false;
  other.mutex = nullptr;
  return *this;
}

CSharedMemoryUtil::~CSharedMemoryUtil() { release(); }

// Also runs from the destructor, so exceptions from unmapping are logged and go no further. The
// members are cleared afterwards, which makes a second call do nothing.
void CSharedMemoryUtil::release() noexcept {
  try {
    if (mapped) {
      UnmapViewOfFile(view);
      CloseHandle(mapping);
    }
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in CSharedMemoryUtil::~CSharedMemoryUtil: %s", error.what());
  } catch (...) {
    log_show(1, 4099, "%s", "Unknown error in CSharedMemoryUtil::~CSharedMemoryUtil");
  }
  mapped = false;
  view = nullptr;
  mapping = nullptr;
  // The reference is dropped before the handle it was made from is closed.
  mutexRef = platform::SyncRef();
  if (mutex) CloseHandle(mutex);
  mutex = nullptr;
}

void CSharedMemoryUtil::setName(const char* newName) {
  name = newName ? newName : "";
  mutexName = name + "Mutex";
}

bool CSharedMemoryUtil::Init(const char* newName, int newSize) {
  setName(newName);
  return Init(newSize);
}

bool CSharedMemoryUtil::Init(int newSize, const char* newName) { return Init(newName, newSize); }

bool CSharedMemoryUtil::Init(int newSize) {
  if (newSize <= 0) return false;
  // Created unowned, so the process that makes the mutex and those that open it all take it
  // through the same wait below.
  if (!mutex) mutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
  if (!mutex) return false;
  mutexRef = platform::SyncRef(mutex);
  // A creator that died holding the mutex leaves nothing half-made that
  // matters here: the mapping is made whole or not at all, so an abandoned
  // wait goes on like a plain one.
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) return false;
  size = newSize;
  mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), name.c_str());
  if (!mapping) {
    mapped = false;
    alreadyExisted = false;
    ReleaseMutex(mutex);
    return false;
  }
  // Read straight after the creation, before another call can replace the last error. An existing
  // block also gives a valid handle, so only this tells whether the block is new and must be
  // zeroed.
  alreadyExisted = GetLastError() == ERROR_ALREADY_EXISTS;
  // Mapped and zeroed before the mutex goes, so a new block is never wiped
  // after another process has written to it.
  view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<std::size_t>(size));
  mapped = view != nullptr;
  if (mapped && !alreadyExisted) std::memset(view, 0, static_cast<std::size_t>(size));
  ReleaseMutex(mutex);
  if (!mapped) {
    CloseHandle(mapping);
    mapping = nullptr;
  }
  return mapped;
}

bool CSharedMemoryUtil::Lock(DWORD milliseconds) { return mutexRef.wait(milliseconds) == WAIT_OBJECT_0; }

bool CSharedMemoryUtil::Unlock() { return mutexRef.release_mutex(); }

// Waits without a time limit. The memory object is held by reference and must outlive the Locker.
Locker::Locker(CSharedMemoryUtil& memory) : memory_(memory) { memory_.Lock(INFINITE); }

Locker::~Locker() {
  // An exception leaving a destructor would end the process, so it is logged here instead.
  try {
    memory_.Unlock();
  } catch (const std::exception& error) {
    log_show(54, 4099, "Error deconstructing Locker: '%s'", error.what());
  } catch (...) {
    log_show(54, 4099, "%s", "Unknown error during deconstructing Locker");
  }
}
