#include "media/disk_device.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "formats/name_engine.h"
#include "foundation/logical_names.h"
#include "foundation/path_helpers.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "platform/volume_api.h"
#include "storage_io/file_services.h"

namespace {

constexpr int kDiskModule = 32;
constexpr int kOsError = 4101;
constexpr int kAllocationError = 4109;
constexpr int kAssignError = 4204;
constexpr int kSearchError = 4205;
constexpr std::size_t kBufferSize = 513;
// The name pattern is matched as the system's names are: any letter case.
constexpr int kMatchFlags = 22;

bool endsWithPool(const std::string& path) {
  if (path.size() <= 5) return false;
  std::string tail = path.substr(path.size() - 5);
  for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tail == ".POOL";
}

// One open plain search: the directory prefix, the name pattern, the open
// find and the full path of the last match.
class VSearchContext {
 public:
  explicit VSearchContext(const std::string& pattern) {
    const std::string::size_type split = pattern.rfind('\\');
    prefix_ = pattern.substr(0, split + 1);
    namePattern_ = pattern.substr(split + 1);
  }
  ~VSearchContext() {
    try {
      closeFind();
    } catch (const std::exception& error) {
      log_show(1, 4099, "Error in VSearchContext::~VSearchContext: %s", error.what());
    } catch (...) {
      log_show(nullptr, 1, 4099, std::string("Unknown error in VSearchContext::~VSearchContext"));
    }
  }
  VSearchContext(const VSearchContext&) = delete;
  VSearchContext& operator=(const VSearchContext&) = delete;

  // The next match; false at the end of the search.
  bool nextMatch() {
    for (;;) {
      if (!advance()) return false;
      const std::string entry = findData_.cFileName;
      if (entry == "." || entry == "..") continue;
      result_ = prefix_ + entry;
      if (nam_fmtmatch(namePattern_.c_str(), 8, entry.c_str(), 8, kMatchFlags) != 1) continue;
      return true;
    }
  }
  bool isDirectory() const { return (findData_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  const std::string& result() const { return result_; }

 private:
  // The next entry of the directory; false when it has no more.
  bool advance() {
    if (ended_) return false;
    BOOL found = FALSE;
    DWORD error = 0;
    if (!opened_) {
      opened_ = true;
      find_ = services_.__FindFirstFile((prefix_ + namePattern_).c_str(), &findData_);
      found = find_ != INVALID_HANDLE_VALUE;
      if (!found) error = GetLastError();
      // Missing files or folders simply end the search.
      if (!found && (error == 2 || error == 3)) error = 0;
    } else {
      found = services_.__FindNextFile(find_, &findData_);
      if (!found) error = GetLastError();
      if (!found && error == 18) error = 0;
    }
    if (found) return true;
    closeFind();
    ended_ = true;
    if (error != 0) {
      log_show(nullptr, kDiskModule, kSearchError, prefix_ + namePattern_);
      log_sys(nullptr, kDiskModule, kOsError, error);
    }
    return false;
  }
  void closeFind() {
    if (opened_ && find_ != INVALID_HANDLE_VALUE && find_ != nullptr) services_.__FindClose(find_);
    find_ = FileServicesHandle();
  }

  FileServices services_;
  FileServicesHandle find_;
  WIN32_FIND_DATAA findData_{};
  bool opened_ = false;
  bool ended_ = false;
  std::string prefix_;
  std::string namePattern_;
  std::string result_;
};

void* search(void* handle, const char* pattern, char* outName, bool directoriesOnly) {
  auto* context = static_cast<VSearchContext*>(handle);
  if (!outName) {
    delete context;
    return nullptr;
  }
  if (!context) {
    if (!pattern) return nullptr;
    std::string translated;
    sys_trans(translated, pattern);
    // The search buffers hold 513 bytes: a longer pattern is refused.
    if (std::strlen(pattern) >= kBufferSize || translated.size() >= kBufferSize ||
        translated.find('\\') == std::string::npos) {
      log_show(nullptr, kDiskModule, kSearchError, std::string(pattern));
      return nullptr;
    }
    context = new (std::nothrow) VSearchContext(translated);
    if (!context) {
      log_show(kDiskModule, kAllocationError, "%ld", static_cast<long>(sizeof(VSearchContext)));
      return nullptr;
    }
  }
  while (context->nextMatch()) {
    if (directoriesOnly && !context->isDirectory()) continue;
    std::string match;
    sys_trans(match, context->result());
    if (match.size() >= kBufferSize) continue;  // cannot be handed back whole
    std::memcpy(outName, match.c_str(), match.size() + 1);
    return context;
  }
  delete context;
  return nullptr;
}

}  // namespace

int dsk_assign(const char* path, void** context) {
  std::string translated;
  sys_trans(translated, path ? path : "");
  DiskChannel* channel = new (std::nothrow) DiskChannel;
  if (!channel) {
    log_show(kDiskModule, kAllocationError, "%ld", static_cast<long>(sizeof(DiskChannel)));
    return 0;
  }
  if (VFileName::isUNC(translated)) {
    channel->driveType = 3;  // fixed
    *context = channel;
    return 1;
  }
  channel->name.SetPart(NAM_CODE_VOLUMEPART, translated.c_str());
  channel->driveType = static_cast<std::int32_t>(GetDriveTypeA(channel->name.GetRootPath().c_str()));
  if (channel->driveType >= 2) {
    *context = channel;
    return 1;
  }
  VFileName object(translated);
  if (IsObject(object) || endsWithPool(translated)) {
    *context = channel;
    return 1;
  }
  log_show(nullptr, kDiskModule, kAssignError, translated);
  delete channel;
  return 0;
}

int dsk_dassgn(void* context) {
  delete static_cast<DiskChannel*>(context);
  return 1;
}

void* dsk_fsearch(void*, void* handle, const char* pattern, char* outName) {
  return search(handle, pattern, outName, false);
}

void* dsk_dsearch(void*, void* handle, const char* pattern, char* outName) {
  return search(handle, pattern, outName, true);
}
