#pragma once
// A command's progress in a small named shared-memory segment: current file,
// bytes done, totals, a status message and its log file, readable by other
// processes of the vault while the command runs, and a cancel flag they can
// set. Every access to the segment holds its named mutex.
//
// Segment "Global\VProgressMemFile-<pid>.<tid>.<text>", mutex
// "Global\VProgressMutex-<pid>.<tid>.<text>"; <text> is the session GUID,
// empty for a process's default record.
// Declared here for the layers below jobs; jobs/progress.cpp defines it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/big_int.h"
#include "foundation/iso_time.h"
#include "logging/performance_instance_counter.h"
#include "platform/win_types.h"

// Whatever the writer of a file's progress says of the file.
typedef std::int32_t FileStatus;

// The segment's 1452 bytes. Fields sit at fixed offsets, little-endian, and
// are read and written one by one; texts are NUL-terminated within their
// fields.
struct STATUSINFO {
  static constexpr std::size_t SIZE = 1452;
  enum Field : std::size_t {
    MAGIC = 0,
    VERSION = 4,
    FILE_NAME = 8,  // 513 bytes
    FILE_STATUS = 524,
    FILE_SIZE = 528,
    FILE_BYTES_DONE = 536,
    STATUS_MSG = 544,  // 256 bytes
    TOTAL_FILES = 800,
    TOTAL_BYTES = 804,
    SAFESET_BYTES = 812,
    START_TICK = 820,
    CANCEL_FLAG = 828,
    PRINT_FLAG = 832,
    NEW_FILE_FLAG = 836,
    LAST_ECHO_TIME = 840,   // 16-byte isotime
    ECHO_COUNTER = 856,     // 16 bits
    SHORT_FILE_NAME = 858,  // 80 bytes
    LOG_FILE = 938,         // 512 bytes
  };
  static constexpr std::size_t FILE_NAME_BYTES = 513;
  static constexpr std::size_t STATUS_MSG_BYTES = 256;
  static constexpr std::size_t SHORT_FILE_NAME_BYTES = 80;
  static constexpr std::size_t LOG_FILE_BYTES = 512;

  unsigned char bytes[SIZE];

  std::uint16_t get16(Field at) const;
  std::uint32_t get32(Field at) const;
  std::uint64_t get64(Field at) const;
  void set16(Field at, std::uint16_t value);
  void set32(Field at, std::uint32_t value);
  void set64(Field at, std::uint64_t value);
  // The text up to its NUL, never past the field.
  std::string getText(Field at, std::size_t fieldBytes) const;
  // At most fieldBytes - 1 characters; the rest of the field is zeroed.
  void setText(Field at, std::size_t fieldBytes, const std::string& text);
  isotime getTime(Field at) const;
  void setTime(Field at, const isotime& value);
};
static_assert(sizeof(STATUSINFO) == STATUSINFO::SIZE, "the segment is 1452 bytes");

// Owns one named mapping of an S, its view and the mutex that guards it.
// T names the objects (T::getMemoryFileName, T::getMutexName). A copy
// attaches anew to the same objects, so every copy unmaps only its own view.
template <class T, class S>
class InterProcessMemoryStorage {
 public:
  bool IsValid() const { return m_mapping && m_view && m_mutex; }

 protected:
  InterProcessMemoryStorage() = default;
  InterProcessMemoryStorage(const InterProcessMemoryStorage& other);
  InterProcessMemoryStorage& operator=(const InterProcessMemoryStorage& other);
  ~InterProcessMemoryStorage() { Cleanup(); }

  // Creates or joins the segment and its mutex; true when this call created
  // the segment. Throws std::runtime_error when an object cannot be made (or
  // the text is not fit for an object name); the object is then detached.
  bool Startup(DWORD processId, DWORD threadId, const std::string& text);
  // Closes the mutex, unmaps the view and closes the mapping.
  void Cleanup();

  S* m_view = nullptr;
  HANDLE m_mutex = nullptr;
  HANDLE m_mapping = nullptr;
  std::string m_mappingName;
  std::string m_mutexName;

 private:
  // Takes `mapping` (null: failed), maps the view and creates or opens the
  // mutex; on failure detaches and throws.
  void mapAndGuard(HANDLE mapping, bool createMutex);
  [[noreturn]] void failDetached(std::string (*describe)(const std::string&), const std::string& name);
  void swap(InterProcessMemoryStorage& other);
};

class ProgressMgr;

class VProgress : public InterProcessMemoryStorage<VProgress, STATUSINFO> {
 public:
  static constexpr std::uint32_t PROG_STAT_MAGIC_NUM = 0xDEADBEEF;
  static constexpr std::uint32_t PROG_STAT_VERSION = 2;
  static constexpr DWORD LOCK_TIMEOUT_MS = 60000;

  // Unattached; ProgressMgr::Startup attaches it.
  VProgress();
  VProgress(const VProgress&) = default;
  VProgress& operator=(const VProgress&) = default;
  ~VProgress();

  static std::string getMemoryFileName(DWORD processId, DWORD threadId, const std::string& text);
  static std::string getMutexName(DWORD processId, DWORD threadId, const std::string& text);

  // Every call below that touches the record waits for its mutex (up to 60
  // seconds; a time-out or failed wait throws std::runtime_error) and fails
  // the sanity check when the record is not attached.
  void Reset();
  void SetFileInfo(const std::string& fileName, FileStatus status, const VBigInt& size);
  void AddBytes(std::uint32_t count);
  void AddTotalBytes(const VBigInt& count);
  void AddTotalFiles(std::uint32_t count);
  void AddSafesetBytes(std::uint32_t count);
  // Ignored once a message was set with a non-zero lock through this object.
  void SetStatusMsg(const std::string& message, int lock);
  void SetLogFile(const std::string& path);
  void GetLogFile(std::string& path) const;
  void SetCancelFlag();
  int IsCancelled() const;
  void SetProgressFlag(int print);
  void GetFileInfo(std::string& fileName, FileStatus& status, VBigInt& size, VBigInt& bytesDone) const;
  void GetTotals(std::string& statusMessage, VBigInt& totalBytes, std::uint32_t& totalFiles,
                 VBigInt& safesetBytes) const;
  // Total bytes per whole second since the first AddTotalBytes; 0 before.
  std::uint32_t GetPerformanceBPS() const;
  void DumpStatusInfo() const;

  // Owner's fields, not locked.
  void SetTimeOut(int seconds) { timeOut_ = seconds; }
  int GetTimeOut() const { return timeOut_; }
  // More whole seconds than the time-out have passed since construction.
  bool IsTimedOut() const;
  // Called with each AddSafesetBytes count: the safeset-bytes performance
  // counter instance of the run, when there is one.
  void SetSafesetBytesCounter(std::function<void(std::int64_t)> counter) { safesetCounter_ = std::move(counter); }
  // The same for a counter of a group instance: each count goes to
  // incrementInstanceCounterByValue with the instance's id and the counter's
  // type (47 unless it was given another); an empty instance counts nothing.
  void SetSafesetBytesCounter(const SharedPerformanceInstanceCounter& counter);
  void SetSafesetBytesPerformanceCounter(const SharedPerformanceInstanceCounter& counter) {
    SetSafesetBytesCounter(counter);
  }
  // Called with each message SetStatusMsg writes, once it is in the record
  // (tests follow the sequence; the record keeps only the last).
  void SetStatusObserver(std::function<void(const std::string&)> observer) { statusObserver_ = std::move(observer); }
  // How long record calls wait for the mutex (tests shorten it).
  void setLockTimeout(DWORD milliseconds) { lockTimeoutMs_ = milliseconds; }

 private:
  friend class ProgressMgr;
  friend class InterProcessMemoryStorage<VProgress, STATUSINFO>;
  class Access;

  void Startup(DWORD processId, DWORD threadId, const std::string& text);
  void Startup(DWORD processId) { Startup(processId, 0, std::string()); }
  void echoFileName(STATUSINFO& info) const;
  void echoPercentage(STATUSINFO& info) const;

  int statusLock_ = 0;
  int timeOut_ = 0;
  isotime startTime_;
  std::function<void(std::int64_t)> safesetCounter_;
  std::function<void(const std::string&)> statusObserver_;
  DWORD lockTimeoutMs_ = LOCK_TIMEOUT_MS;
};
