/*
 * Passes one process's ids to another through a named memory mapping and a named event. The
 * constructor checks the name, creates or joins both objects and notes whether it came first. The
 * joiner's write fills the mapping and then signals the event, and read waits for that signal
 * before it looks at the mapping. Each transfer opens its own short-lived view by name, while the
 * shared Handles keep the objects alive in between. A bad name or record, a failed call or a
 * time-out ends in std::runtime_error.
 */
#include "jobs/child_process_information_request.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "foundation/error.h"
#include "jobs/object_name_part.h"
#include "platform/coding.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"

namespace {

constexpr std::size_t kMappingBytes = 256;

// The process-information GUID; log-file names of other threads read it.
std::mutex g_guidLock;
std::string g_processGuid;

int lastError() { return static_cast<int>(GetLastError()); }

// Callers rely on this never returning: in read, the time-out case would otherwise run on into the
// default case.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// A view of the exchange's mapping, opened by name for one read or write.
class MappedExchange {
 public:
  MappedExchange(const std::string& name, DWORD access) {
    mapping_ = OpenFileMappingA(access, FALSE, name.c_str());
    if (!mapping_) {
      fail(VaultUtilities::formatMessage("PIF: Failed to create mapped file %s.(%d)", name.c_str(), lastError()));
    }
    view_ = static_cast<unsigned char*>(MapViewOfFile(mapping_, access, 0, 0, kMappingBytes));
    if (!view_) {
      // The error is saved first because CloseHandle may change it. The handle is closed by hand
      // because the destructor does not run for an object whose constructor throws.
      int error = lastError();
      CloseHandle(mapping_);
      fail(VaultUtilities::formatMessage("PIF: Failed to create view of the mapped file. (%d)", error));
    }
  }
  ~MappedExchange() {
    UnmapViewOfFile(view_);
    CloseHandle(mapping_);
  }
  MappedExchange(const MappedExchange&) = delete;
  MappedExchange& operator=(const MappedExchange&) = delete;
  unsigned char* view() const { return view_; }

 private:
  HANDLE mapping_ = nullptr;
  unsigned char* view_ = nullptr;
};

}  // namespace

// ---- ChildProcessInformation ----

ChildProcessInformationRequest::ChildProcessInformation::ChildProcessInformation(bool current) {
  if (current) {
    processId = GetCurrentProcessId();
    threadId = GetCurrentThreadId();
  }
}

VBigInt ChildProcessInformationRequest::ChildProcessInformation::getSize() const {
  return VBigInt(static_cast<unsigned>(kMappingBytes));
}

std::size_t ChildProcessInformationRequest::ChildProcessInformation::toMemory(unsigned char* memory,
                                                                              std::size_t length) const {
  // Checked before the first store, so a buffer that is too short is left untouched.
  if (length < RECORD_BYTES) fail("PIF write: Not enough memory.");
  coding::put_le32(memory, version);
  coding::put_le32(memory + 4, threadId);
  coding::put_le32(memory + 8, processId);
  return RECORD_BYTES;
}

std::size_t ChildProcessInformationRequest::ChildProcessInformation::fromMemory(const unsigned char* memory,
                                                                                std::size_t length) {
  if (length < RECORD_BYTES) fail("PIF read: Not enough memory.");
  std::uint32_t stored = coding::get_le32(memory);
  // The version is checked before the ids, since the place of the other fields is known for
  // version 1 only.
  if (stored != VERSION) {
    fail(VaultUtilities::formatMessage("PIF: Invalid process information version. Expected 1 but was %d.",
                                       static_cast<int>(stored)));
  }
  // No process has the id 0: a record holding only its version word was never written whole.
  const std::uint32_t process = coding::get_le32(memory + 8);
  if (process == 0) fail("PIF: Invalid process information. Process id is 0.");
  // The fields are set only after both checks, so a refused record leaves this object as it was.
  version = stored;
  threadId = coding::get_le32(memory + 4);
  processId = process;
  return RECORD_BYTES;
}

// ---- ChildProcessInformationRequest ----

struct ChildProcessInformationRequest::Handles {
  HANDLE mapping = nullptr;
  HANDLE event = nullptr;
  // Runs when the last copy goes, and also when the request's constructor throws halfway; the null
  // tests cover handles not made by then.
  ~Handles() {
    if (event) CloseHandle(event);
    if (mapping) CloseHandle(mapping);
  }
};

ChildProcessInformationRequest::ChildProcessInformationRequest(const std::string& name)
    : name_(name), handles_(std::make_shared<Handles>()) {
  // The name comes from a command line and goes into object and log-file
  // names: it is checked before it is used or published.
  if (!jobs::isValidObjectNamePart(name, false)) fail("PIF: Invalid process information name.");
  {
    // The lock guards the shared string only and is released before the system calls below.
    std::lock_guard<std::mutex> guard(g_guidLock);
    g_processGuid = name;
  }
  // Named objects are made for the vault's account and group (mode 0660),
  // not for every account.
  handles_->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingBytes, name.c_str());
  if (!handles_->mapping) {
    fail(VaultUtilities::formatMessage("PIF: Failed to create mapped file %s.(%d)", name.c_str(), lastError()));
  }
  // Clears whatever the mapping call left, so that ERROR_ALREADY_EXISTS below can only come from
  // the event.
  SetLastError(0);
  // The two FALSE arguments make the event auto-reset and not signalled at first, so a read blocks
  // until a write has happened.
  handles_->event = CreateEventA(nullptr, FALSE, FALSE, (name + "_EVENT").c_str());
  if (!handles_->event) fail(VaultUtilities::formatMessage("PIF: Failed to create event object. (%d)", lastError()));
  // The event alone decides who came first; created_ stays true for the side that made it.
  if (GetLastError() == ERROR_ALREADY_EXISTS) created_ = false;
}

std::size_t ChildProcessInformationRequest::write() { return write(ChildProcessInformation(true)); }

std::size_t ChildProcessInformationRequest::write(const ChildProcessInformation& record) {
  // Only a process that joined an exchange made by its submitter writes.
  if (created_) return 0;
  MappedExchange exchange(name_, FILE_MAP_WRITE);
  // Clears the whole mapping, so the bytes after the 12-byte record are zero whatever was there
  // before.
  std::memset(exchange.view(), 0, kMappingBytes);
  std::size_t written = record.toMemory(exchange.view(), kMappingBytes);
  // Signalled last, because the reader may look as soon as the event is set. Two writes before a
  // read leave a single signal and the later record.
  if (!SetEvent(handles_->event)) fail(VaultUtilities::formatMessage("PIF: Failed to set event.(%d)", lastError()));
  return written;
}

std::size_t ChildProcessInformationRequest::read(ChildProcessInformation& record, DWORD milliseconds) {
  // A successful wait also resets the event, so the signal is used up even if the record is then
  // refused, and another read needs another write.
  switch (WaitForSingleObject(handles_->event, milliseconds)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      fail(VaultUtilities::formatMessage("Timeout while waiting for process information. (%d)", lastError()));
    default:
      fail(VaultUtilities::formatMessage("Failed while waiting for process information. (%d)", lastError()));
  }
  MappedExchange exchange(name_, FILE_MAP_READ);
  return record.fromMemory(exchange.view(), kMappingBytes);
}

std::string ChildProcessInformationRequest::getGuid() {
  // The string is copied under the lock, so a caller's copy is unaffected when another request
  // changes the name.
  std::lock_guard<std::mutex> guard(g_guidLock);
  return g_processGuid;
}
