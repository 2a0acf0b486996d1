/*
 * Keeps a progress record in named shared memory so that several processes can update and read it.
 * STATUSINFO reads and writes fields at byte offsets, InterProcessMemoryStorage attaches the
 * memory and its named mutex, and VProgress builds the progress operations on both. Startup has to
 * succeed before the record is used; operations on it then go through Access, which holds the
 * mutex for the length of a block. Echo times, counters and the print flag are in the shared
 * record, while the start time, time-out, status lock and callbacks belong to the single object.
 */
#include "logging/progress.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/os_time.h"
#include "jobs/lock_mutex.h"
#include "jobs/object_name_part.h"
#include "logging/log_show.h"
#include "platform/coding.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

// ---- STATUSINFO ----

std::uint16_t STATUSINFO::get16(Field at) const { return coding::get_le16(bytes + at); }
// Fields are stored little-endian at fixed offsets in a byte array, so the layout does not depend
// on structure padding. These accessors take no lock: the caller must hold the record's mutex.
std::uint32_t STATUSINFO::get32(Field at) const { return coding::get_le32(bytes + at); }
std::uint64_t STATUSINFO::get64(Field at) const { return coding::get_le64(bytes + at); }
void STATUSINFO::set16(Field at, std::uint16_t value) { coding::put_le16(bytes + at, value); }
void STATUSINFO::set32(Field at, std::uint32_t value) { coding::put_le32(bytes + at, value); }
void STATUSINFO::set64(Field at, std::uint64_t value) { coding::put_le64(bytes + at, value); }

// The search for the terminator stops at the field's end. A field with no zero byte yields all
// fieldBytes characters instead of running into the next field.
std::string STATUSINFO::getText(Field at, std::size_t fieldBytes) const {
  const char* start = reinterpret_cast<const char*>(bytes + at);
  const void* end = std::memchr(start, 0, fieldBytes);
  return std::string(start, end ? static_cast<const char*>(end) - start : fieldBytes);
}

// Cuts the text to leave room for a terminator and clears the rest, so nothing of a longer earlier
// text remains. In a field of 4 bytes "abcdef" is stored as "abc" and a zero. fieldBytes must be
// at least 1, or the subtraction wraps.
void STATUSINFO::setText(Field at, std::size_t fieldBytes, const std::string& text) {
  std::size_t length = text.size() < fieldBytes - 1 ? text.size() : fieldBytes - 1;
  std::memcpy(bytes + at, text.data(), length);
  std::memset(bytes + at + length, 0, fieldBytes - length);
}

isotime STATUSINFO::getTime(Field at) const {
  unsigned char raw[16];
  std::memcpy(raw, bytes + at, sizeof raw);
  return isotimeFromBytes(raw);
}

void STATUSINFO::setTime(Field at, const isotime& value) {
  unsigned char raw[16];
  isotimeToBytes(value, raw);
  std::memcpy(bytes + at, raw, sizeof raw);
}

// ---- InterProcessMemoryStorage ----

namespace {

// Texts of the attach failures, with the system error.
std::string mappingFailure(const std::string& name) {
  return VaultUtilities::formatMessage("Could not create memory file mapping '%s' (%d).", name.c_str(),
                                       static_cast<int>(GetLastError()));
}

std::string viewFailure(const std::string& name) {
  return VaultUtilities::formatMessage("Could not map view of file '%s' (%d).", name.c_str(),
                                       static_cast<int>(GetLastError()));
}

std::string mutexFailure(const std::string& name) {
  return VaultUtilities::formatMessage("Could not create a mutex object '%s' (%d).", name.c_str(),
                                       static_cast<int>(GetLastError()));
}

// VFileName::Abbreviate(maxLength, pad): the head and the tail of a long
// name around "...", a short one filled with blanks.
std::string abbreviate(const std::string& name, std::size_t maxLength) {
  if (name.size() <= maxLength) return name + std::string(maxLength - name.size(), ' ');
  // The three dots and both ends together fill maxLength exactly. For a name of 100 characters and
  // a limit of 74, the head is (74 - 3) / 2 = 35 and the tail 36, and 35 + 3 + 36 = 74. A limit
  // below 3 would wrap around.
  std::size_t head = (maxLength - 3) / 2;
  return name.substr(0, head) + "..." + name.substr(name.size() - (maxLength - 3 - head));
}

}  // namespace

template <class T, class S>
InterProcessMemoryStorage<T, S>::InterProcessMemoryStorage(const InterProcessMemoryStorage& other)
    : m_mappingName(other.m_mappingName), m_mutexName(other.m_mutexName) {
  // A copy of an attached object opens the same named objects again, so both work on one record
  // through handles of their own. It opens and never creates; if the names are gone, the
  // constructor throws. A detached object passes on only its names.
  if (other.IsValid()) mapAndGuard(OpenFileMappingA(FILE_MAP_WRITE, FALSE, m_mappingName.c_str()), false);
}

template <class T, class S>
void InterProcessMemoryStorage<T, S>::mapAndGuard(HANDLE mapping, bool createMutex) {
  // The handle is stored before anything else can fail, so that failDetached can release it. A
  // null handle needs no cleanup, since nothing has been opened yet.
  m_mapping = mapping;
  if (!m_mapping) throw std::runtime_error(mappingFailure(m_mappingName));
  m_view = static_cast<S*>(MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, sizeof(S)));
  if (!m_view) failDetached(viewFailure, m_mappingName);
  // CreateMutexA also returns a handle when the mutex already exists, so creator and joiner can
  // both use it. FALSE means that the mutex is not owned at first.
  m_mutex = createMutex ? CreateMutexA(nullptr, FALSE, m_mutexName.c_str())
                        : OpenMutexA(MUTEX_ALL_ACCESS, FALSE, m_mutexName.c_str());
  if (!m_mutex) failDetached(mutexFailure, m_mutexName);
}

template <class T, class S>
void InterProcessMemoryStorage<T, S>::failDetached(std::string (*describe)(const std::string&),
                                                   const std::string& name) {
  // The text is built before Cleanup because describe reads the last system error, which closing
  // handles may change. Cleanup is called explicitly since a constructor that throws gets no
  // destructor call.
  std::string text = describe(name);
  Cleanup();
  throw std::runtime_error(text);
}

template <class T, class S>
InterProcessMemoryStorage<T, S>& InterProcessMemoryStorage<T, S>::operator=(const InterProcessMemoryStorage& other) {
  if (this != &other) {
    // Attaching the copy is the step that can throw. It comes before the swap, so a failure leaves
    // this object with its old record.
    InterProcessMemoryStorage copy(other);
    swap(copy);
  }
  return *this;
}

template <class T, class S>
void InterProcessMemoryStorage<T, S>::swap(InterProcessMemoryStorage& other) {
  std::swap(m_view, other.m_view);
  std::swap(m_mutex, other.m_mutex);
  std::swap(m_mapping, other.m_mapping);
  m_mappingName.swap(other.m_mappingName);
  m_mutexName.swap(other.m_mutexName);
}

template <class T, class S>
bool InterProcessMemoryStorage<T, S>::Startup(DWORD processId, DWORD threadId, const std::string& text) {
  // Only a detached object may attach, since new handles would overwrite the old ones and leak
  // them.
  VaultUtilities::sanityCheck(!m_mapping && !m_view && !m_mutex, __FILE__, __LINE__);
  // The text becomes part of two system object names, so it is checked before either name is
  // built.
  if (!jobs::isValidObjectNamePart(text, true)) {
    throw std::runtime_error("Could not attach to progress information: invalid name.");
  }
  m_mappingName = T::getMemoryFileName(processId, threadId, text);
  m_mutexName = T::getMutexName(processId, threadId, text);

  // Named objects are made for the vault's account and group (mode 0660),
  // not for every account.
  SetLastError(0);
  // The call returns a valid handle both for a new mapping and for an existing one; only
  // ERROR_ALREADY_EXISTS tells them apart. Clearing the last error beforehand keeps an old value
  // from looking like a join.
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(S), m_mappingName.c_str());
  // This must be read before mapAndGuard, whose system calls can replace the last error.
  bool created = mapping && GetLastError() != ERROR_ALREADY_EXISTS;
  mapAndGuard(mapping, true);
  return created;
}

template <class T, class S>
void InterProcessMemoryStorage<T, S>::Cleanup() {
  // Each handle is tested and then set to null, so a second call does nothing and the object can
  // attach again. The names are kept.
  if (m_mutex) CloseHandle(m_mutex);
  if (m_view) UnmapViewOfFile(m_view);
  if (m_mapping) CloseHandle(m_mapping);
  m_mutex = nullptr;
  m_view = nullptr;
  m_mapping = nullptr;
}

// The member templates are defined in this source file, so other files can link only to the types
// instantiated here. Another record type needs a line of its own.
template class InterProcessMemoryStorage<VProgress, STATUSINFO>;

// ---- VProgress ----

// Holds the record's mutex for one call and checks that it is attached.
class VProgress::Access {
 public:
  // The lock is taken in the initializer list, before the record is looked at. If the check
  // throws, the finished lock_ member is still destroyed. The info pointer is meant for use only
  // while this object lives.
  explicit Access(const VProgress& progress) : lock_(progress.m_mutex, progress.lockTimeoutMs_) {
    VaultUtilities::sanityCheck(progress.IsValid() && progress.m_view, __FILE__, __LINE__);
    info = progress.m_view;
  }
  STATUSINFO* info;

 private:
  LockMutex lock_;
};

// The time-out is measured from construction; neither Startup nor Reset moves this time.
VProgress::VProgress() { sys_sys2iso(&startTime_, nullptr); }

VProgress::~VProgress() {
  // The manager holds its record by shared pointer, so no manager can be
  // left pointing at this one: it is not touched here.
  try {
    // An exception leaving a destructor would end the process, so failures are logged here
    // instead.
    Cleanup();
  } catch (const std::exception& e) {
    log_show(1, 4099, "Error in VProgress::~VProgress: %s", e.what());
  } catch (...) {
    log_show(1, 4099, "%s", "Unknown error in VProgress::~VProgress");
  }
}

// Processes that want the same record must pass the same three values. Process 1234 with thread 0
// and an empty text gives a name ending in "1234.0.", with the last dot kept. Ids are printed as
// signed numbers.
std::string VProgress::getMemoryFileName(DWORD processId, DWORD threadId, const std::string& text) {
  return VaultUtilities::formatMessage("Global\\VProgressMemFile-%d.%d.%s", static_cast<int>(processId),
                                       static_cast<int>(threadId), text.c_str());
}

std::string VProgress::getMutexName(DWORD processId, DWORD threadId, const std::string& text) {
  return VaultUtilities::formatMessage("Global\\VProgressMutex-%d.%d.%s", static_cast<int>(processId),
                                       static_cast<int>(threadId), text.c_str());
}

void VProgress::Startup(DWORD processId, DWORD threadId, const std::string& text) {
  bool created = InterProcessMemoryStorage::Startup(processId, threadId, text);
  std::uint32_t version = 0, magic = 0;
  // The verdict is reached under the mutex but acted on after the block. Access must be gone
  // before Cleanup closes the mutex handle it uses.
  bool good = false;
  try {
    Access access(*this);
    STATUSINFO& info = *access.info;
    version = info.get32(STATUSINFO::VERSION);
    magic = info.get32(STATUSINFO::MAGIC);
    good = version == PROG_STAT_VERSION && magic == PROG_STAT_MAGIC_NUM;
    // A joiner can take the mutex before the creator: a header still all
    // zero is one nobody has set up yet, and whoever comes first does it.
    // A creator that finds it done keeps what the joiner wrote since.
    if (!good && (created || (version == 0 && magic == 0))) {
      // The whole record is cleared and its header written under one lock, so a joiner that waits
      // for the mutex finds a complete header.
      std::memset(info.bytes, 0, sizeof info.bytes);
      info.set32(STATUSINFO::VERSION, PROG_STAT_VERSION);
      info.set32(STATUSINFO::MAGIC, PROG_STAT_MAGIC_NUM);
      good = true;
    }
  } catch (...) {
    // Detaching here lets the same object try Startup again, which insists on having no open
    // handles.
    Cleanup();
    throw;
  }
  // Reached with a joined segment whose header is neither the expected one nor all zero. Its
  // contents are left untouched.
  if (!good) {
    Cleanup();
    throw VaultUtilities::Error(61, 4100, "Bad shared memory segment, %d %x", static_cast<int>(version), magic);
  }
}

// Clears the counts, times and messages for a new run. The header, the full file name, the log
// file, the print flag and the echo counter stay as they are, and so does this object's status
// lock.
void VProgress::Reset() {
  Access access(*this);
  STATUSINFO& info = *access.info;
  info.set32(STATUSINFO::FILE_STATUS, 0);
  info.set64(STATUSINFO::FILE_SIZE, 0);
  info.set64(STATUSINFO::FILE_BYTES_DONE, 0);
  info.set32(STATUSINFO::TOTAL_FILES, 0);
  info.set64(STATUSINFO::TOTAL_BYTES, 0);
  info.set64(STATUSINFO::SAFESET_BYTES, 0);
  // Zero means that the clock has not started; the next AddTotalBytes sets it.
  info.set64(STATUSINFO::START_TICK, 0);
  info.set32(STATUSINFO::CANCEL_FLAG, 0);
  info.setText(STATUSINFO::STATUS_MSG, STATUSINFO::STATUS_MSG_BYTES, std::string());
  info.setText(STATUSINFO::SHORT_FILE_NAME, STATUSINFO::SHORT_FILE_NAME_BYTES, std::string());
  info.setTime(STATUSINFO::LAST_ECHO_TIME, NULL_ISOTIME);
  info.set32(STATUSINFO::NEW_FILE_FLAG, 1);
}

void VProgress::SetFileInfo(const std::string& fileName, FileStatus status, const VBigInt& size) {
  Access access(*this);
  STATUSINFO& info = *access.info;
  // The name is stored first because echoFileName reads it back from the record.
  info.setText(STATUSINFO::FILE_NAME, STATUSINFO::FILE_NAME_BYTES, fileName);
  info.set32(STATUSINFO::FILE_STATUS, static_cast<std::uint32_t>(status));
  info.set64(STATUSINFO::FILE_SIZE, static_cast<std::uint64_t>(size.GetInt64()));
  info.set64(STATUSINFO::FILE_BYTES_DONE, 0);
  info.set32(STATUSINFO::NEW_FILE_FLAG, 1);
  info.set16(STATUSINFO::ECHO_COUNTER, 0);
  if (info.get32(STATUSINFO::PRINT_FLAG)) echoFileName(info);
}

void VProgress::echoFileName(STATUSINFO& info) const {
  isotime now;
  dat_lcltime(&now);
  // The short name is stored even when nothing is printed, because echoPercentage shows it later.
  const std::string shortName = abbreviate(info.getText(STATUSINFO::FILE_NAME, STATUSINFO::FILE_NAME_BYTES), 74);
  info.setText(STATUSINFO::SHORT_FILE_NAME, STATUSINFO::SHORT_FILE_NAME_BYTES, shortName);
  isotime last = info.getTime(STATUSINFO::LAST_ECHO_TIME);
  // Output is limited by time: many small files within one second print a single line.
  if (dat_seconds(&last, &now) != 0) {
    info.setTime(STATUSINFO::LAST_ECHO_TIME, now);
    // Five blanks and 74 characters make 79 columns, the same width as the percentage and status
    // lines, so each line fully covers the one before.
    std::printf("\r     %-74s\r", shortName.c_str());
    std::fflush(stdout);
  }
}

void VProgress::AddBytes(std::uint32_t count) {
  Access access(*this);
  STATUSINFO& info = *access.info;
  std::uint64_t size = info.get64(STATUSINFO::FILE_SIZE);
  std::uint64_t done = info.get64(STATUSINFO::FILE_BYTES_DONE);
  // Adds without passing the file size. With size 100 and done 90, a count of 5 gives 95 and a
  // count of 20 gives 100. Comparing with the remainder avoids overflow in the sum, and testing
  // done >= size first keeps the subtraction from wrapping.
  done = done >= size || count >= size - done ? size : done + count;
  info.set64(STATUSINFO::FILE_BYTES_DONE, done);
  if (info.get32(STATUSINFO::PRINT_FLAG)) echoPercentage(info);
}

void VProgress::echoPercentage(STATUSINFO& info) const {
  isotime now;
  dat_lcltime(&now);
  isotime last = info.getTime(STATUSINFO::LAST_ECHO_TIME);
  // The first call for a new file only clears the flag below, so the file name stays visible for a
  // while.
  if (dat_seconds(&last, &now) != 0 && info.get32(STATUSINFO::NEW_FILE_FLAG) == 0) {
    std::uint16_t counter = info.get16(STATUSINFO::ECHO_COUNTER);
    // The counter starts at 0 for each file, so four qualifying calls (0 to 3) pass before the
    // fifth prints. It keeps rising afterwards, and then the time check alone limits the output
    // until the 16-bit value wraps to 0.
    if (counter > 3) {
      info.setTime(STATUSINFO::LAST_ECHO_TIME, now);
      std::uint64_t size = info.get64(STATUSINFO::FILE_SIZE);
      std::uint64_t done = info.get64(STATUSINFO::FILE_BYTES_DONE);
      // An empty file is all done; dividing by its size would end the run.
      int percent = size == 0 ? 100 : static_cast<int>(done * 100 / size);
      std::printf("\r%c%-3d %-74s\r", '%', percent,
                  info.getText(STATUSINFO::SHORT_FILE_NAME, STATUSINFO::SHORT_FILE_NAME_BYTES).c_str());
      std::fflush(stdout);
    }
    info.set16(STATUSINFO::ECHO_COUNTER, static_cast<std::uint16_t>(counter + 1));
  }
  info.set32(STATUSINFO::NEW_FILE_FLAG, 0);
}

void VProgress::AddTotalBytes(const VBigInt& count) {
  Access access(*this);
  STATUSINFO& info = *access.info;
  // The clock starts with the first bytes counted, so idle time before the transfer does not lower
  // the rate.
  if (info.get64(STATUSINFO::START_TICK) == 0) info.set64(STATUSINFO::START_TICK, getTickCount64());
  info.set64(STATUSINFO::TOTAL_BYTES,
             info.get64(STATUSINFO::TOTAL_BYTES) + static_cast<std::uint64_t>(count.GetInt64()));
}

void VProgress::AddTotalFiles(std::uint32_t count) {
  Access access(*this);
  access.info->set32(STATUSINFO::TOTAL_FILES, access.info->get32(STATUSINFO::TOTAL_FILES) + count);
}

void VProgress::AddSafesetBytes(std::uint32_t count) {
  {
    Access access(*this);
    access.info->set64(STATUSINFO::SAFESET_BYTES, access.info->get64(STATUSINFO::SAFESET_BYTES) + count);
  }
  // The callback runs after the inner block has released the mutex, so a slow counter does not
  // hold up other processes.
  if (safesetCounter_) safesetCounter_(static_cast<std::int64_t>(count));
}

void VProgress::SetSafesetBytesCounter(const SharedPerformanceInstanceCounter& counter) {
  // A counter without a group instance switches the callback off.
  if (!counter.getGroupInstance()) {
    safesetCounter_ = nullptr;
    return;
  }
  // The instance stays open while the record may count under it.
  safesetCounter_ = [counter](std::int64_t count) { counter.incrementBy(count); };
}

void VProgress::SetStatusMsg(const std::string& message, int lock) {
  {
    Access access(*this);
    // The first message with a non-zero lock stays: later ones are dropped before the record, the
    // console and the observer see them. With lock 0 the next message replaces this one.
    if (statusLock_ != 0) return;
    statusLock_ = lock;
    STATUSINFO& info = *access.info;
    info.setText(STATUSINFO::STATUS_MSG, STATUSINFO::STATUS_MSG_BYTES, message);
    if (info.get32(STATUSINFO::PRINT_FLAG)) {
      std::printf("\r%-79s\r", info.getText(STATUSINFO::STATUS_MSG, STATUSINFO::STATUS_MSG_BYTES).c_str());
      std::fflush(stdout);
    }
  }
  // The observer gets the full message, while the record and the console have it cut to the
  // field's size.
  if (statusObserver_) statusObserver_(message);  // outside the record's mutex
}

void VProgress::SetLogFile(const std::string& path) {
  Access access(*this);
  access.info->setText(STATUSINFO::LOG_FILE, STATUSINFO::LOG_FILE_BYTES, path);
}

void VProgress::GetLogFile(std::string& path) const {
  Access access(*this);
  path = access.info->getText(STATUSINFO::LOG_FILE, STATUSINFO::LOG_FILE_BYTES);
}

void VProgress::SetCancelFlag() {
  Access access(*this);
  access.info->set32(STATUSINFO::CANCEL_FLAG, 1);
}

// Cancelling is cooperative: SetCancelFlag only marks the shared record, and the working code has
// to ask here and stop by itself.
int VProgress::IsCancelled() const {
  Access access(*this);
  return static_cast<int>(access.info->get32(STATUSINFO::CANCEL_FLAG));
}

void VProgress::SetProgressFlag(int print) {
  Access access(*this);
  // The flag is in the shared record, so it turns on the echo in whichever attached process makes
  // the updates.
  access.info->set32(STATUSINFO::PRINT_FLAG, static_cast<std::uint32_t>(print));
}

void VProgress::GetFileInfo(std::string& fileName, FileStatus& status, VBigInt& size, VBigInt& bytesDone) const {
  // One lock covers all four values, so they describe the same file at the same moment.
  Access access(*this);
  const STATUSINFO& info = *access.info;
  fileName = info.getText(STATUSINFO::FILE_NAME, STATUSINFO::FILE_NAME_BYTES);
  status = static_cast<FileStatus>(info.get32(STATUSINFO::FILE_STATUS));
  size = VBigInt(static_cast<unsigned long long>(info.get64(STATUSINFO::FILE_SIZE)));
  bytesDone = VBigInt(static_cast<unsigned long long>(info.get64(STATUSINFO::FILE_BYTES_DONE)));
}

void VProgress::GetTotals(std::string& statusMessage, VBigInt& totalBytes, std::uint32_t& totalFiles,
                          VBigInt& safesetBytes) const {
  Access access(*this);
  const STATUSINFO& info = *access.info;
  statusMessage = info.getText(STATUSINFO::STATUS_MSG, STATUSINFO::STATUS_MSG_BYTES);
  totalBytes = VBigInt(static_cast<unsigned long long>(info.get64(STATUSINFO::TOTAL_BYTES)));
  totalFiles = info.get32(STATUSINFO::TOTAL_FILES);
  safesetBytes = VBigInt(static_cast<unsigned long long>(info.get64(STATUSINFO::SAFESET_BYTES)));
}

std::uint32_t VProgress::GetPerformanceBPS() const {
  std::uint64_t start, total;
  {
    Access access(*this);
    start = access.info->get64(STATUSINFO::START_TICK);
    total = access.info->get64(STATUSINFO::TOTAL_BYTES);
  }
  std::uint64_t now = getTickCount64();
  // No start tick means nothing was counted; the second test keeps the unsigned subtraction from
  // wrapping.
  if (start == 0 || now <= start) return 0;
  // Part seconds are dropped: 4500 ms count as 4, so 10,000,000 bytes give 2,500,000 per second.
  // Below one second the result is 0, which also avoids dividing by zero.
  auto seconds = static_cast<std::uint32_t>((now - start) / 1000);
  if (seconds == 0) return 0;
  double rate = static_cast<double>(total) / seconds;
  // Only the low 32 bits are returned; a quotient past 64 bits has none.
  if (rate >= 18446744073709551616.0) return 0;
  // The narrowing keeps the rate modulo 2 to the power of 32, so 4294967297 would come back as 1.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate));
}

void VProgress::DumpStatusInfo() const {
  Access access(*this);
  const STATUSINFO& info = *access.info;
  std::printf("statusinfo ptr: %p\n", static_cast<const void*>(&info));
  std::printf("statusinfo filename : %s\n", info.getText(STATUSINFO::FILE_NAME, STATUSINFO::FILE_NAME_BYTES).c_str());
  std::printf("statusinfo statusMsg : %s\n",
              info.getText(STATUSINFO::STATUS_MSG, STATUSINFO::STATUS_MSG_BYTES).c_str());
  std::printf("statusinfo abbrevFileName : %s\n",
              info.getText(STATUSINFO::SHORT_FILE_NAME, STATUSINFO::SHORT_FILE_NAME_BYTES).c_str());
  std::fflush(stdout);
}

bool VProgress::IsTimedOut() const {
  if (timeOut_ == 0) return false;
  isotime now;
  sys_sys2iso(&now, nullptr);
  // The limit itself is still in time: with a time-out of 60, a difference of 60 seconds gives
  // false and 61 gives true. No mutex is needed, since only this object's own fields are read.
  return dat_seconds(&startTime_, &now) > static_cast<std::uint32_t>(timeOut_);
}
