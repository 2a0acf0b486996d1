#include "media/disk_device.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "formats/full_pth.h"
#include "formats/name_engine.h"
#include "foundation/os_time.h"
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
constexpr int kDeleteError = 4161;
constexpr std::size_t kBufferSize = 513;
// The name pattern is matched as the system's names are: any letter case.
constexpr int kMatchFlags = 22;

bool endsWithPool(const std::string& path) {
  if (path.size() <= 5) return false;
  std::string tail = path.substr(path.size() - 5);
  for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tail == ".POOL";
}

bool isOpen(const FileServicesHandle& find) {
  return find != nullptr && static_cast<HANDLE>(find) != INVALID_HANDLE_VALUE;
}

// One open search: the current directory prefix with its open find, the
// name pattern, and for a recursive search the levels above the current
// directory, each with its own open find.
class VSearchContext {
 public:
  // `objectPattern`: the special-object pattern the search stands for.
  VSearchContext(const std::string& pattern, const std::string& objectPattern) : objectPattern_(objectPattern) {
    std::string::size_type split = pattern.find("\\.\\");
    recursive_ = split != std::string::npos;
    if (!recursive_) split = pattern.rfind('\\');
    prefix_ = pattern.substr(0, split + 1);
    namePattern_ = pattern.substr(split + 1);
  }
  ~VSearchContext() {
    try {
      closeFind(find_);
      for (Level& level : saved_) closeFind(level.find);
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
      const bool enter = recursive_ && isDirectory() && mayDescend();
      if (nam_fmtmatch(namePattern_.c_str(), 8, entry.c_str(), 8, kMatchFlags) != 1) continue;
      if (enter) {
        // The directory is reported now; the next advance opens it.
        saved_.push_back(Level{find_, prefix_});
        find_ = FileServicesHandle();
        opened_ = false;
        prefix_ = result_ + "\\";
      }
      return true;
    }
  }
  bool isDirectory() const { return (findData_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  const WIN32_FIND_DATAA& findData() const { return findData_; }
  const std::string& result() const { return result_; }
  const std::string& objectPattern() const { return objectPattern_; }

 private:
  struct Level {
    FileServicesHandle find;
    std::string prefix;
  };

  // The next entry, leaving finished levels; false when none is left.
  bool advance() {
    for (;;) {
      if (nextEntry()) return true;
      if (saved_.empty()) return false;
      find_ = saved_.back().find;
      prefix_ = saved_.back().prefix;
      saved_.pop_back();
      opened_ = true;
    }
  }

  // The next entry of the current directory; false when it has no more.
  bool nextEntry() {
    BOOL found = FALSE;
    DWORD error = 0;
    const std::string mask = prefix_ + (recursive_ ? std::string("*.*") : namePattern_);
    if (!opened_) {
      opened_ = true;
      find_ = services_.__FindFirstFile(mask.c_str(), &findData_);
      found = isOpen(find_);
      if (!found) error = GetLastError();
      // Missing files or folders simply end the level.
      if (!found && (error == 2 || error == 3)) error = 0;
    } else if (isOpen(find_)) {
      found = services_.__FindNextFile(find_, &findData_);
      if (!found) error = GetLastError();
      if (!found && error == 18) error = 0;
    }
    if (found) return true;
    closeFind(find_);
    if (error != 0) {
      log_show(nullptr, kDiskModule, kSearchError, mask);
      log_sys(nullptr, kDiskModule, kOsError, error);
    }
    return false;
  }

  // Links and mount points name other places: find data marks them as
  // reparse points, and such a directory is reported but not entered.
  bool mayDescend() const { return (findData_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0; }

  void closeFind(FileServicesHandle& find) {
    if (isOpen(find)) services_.__FindClose(find);
    find = FileServicesHandle();
  }

  FileServices services_;
  std::vector<Level> saved_;
  bool recursive_ = false;
  WIN32_FIND_DATAA findData_{};
  FileServicesHandle find_;
  bool opened_ = false;
  std::string prefix_;
  std::string namePattern_;
  std::string result_;
  std::string objectPattern_;
};

// The record of a full-path search: the entry's facts and one name block.
void fillRecord(full_pth& record, const WIN32_FIND_DATAA& entry, const std::string& name) {
  record.Init();
  record.path_flags = 1;
  record.attributes = entry.dwFileAttributes;
  record.size = (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
  record.second_size = record.size;
  sys_sys2iso(&record.access_time, &entry.ftLastAccessTime);
  sys_sys2iso(&record.creation_time, &entry.ftCreationTime);
  sys_sys2iso(&record.modification_time, &entry.ftLastWriteTime);
  record.name_space = 8;
  record.names.clear();
  fnsblk block;
  block.name_space = 8;
  block.path_name = name;
  record.names.push_back(block);
}

void* search(void* handle, const char* pattern, char* outName, bool directoriesOnly, full_pth* record = nullptr) {
  auto* context = static_cast<VSearchContext*>(handle);
  if (!outName) {
    delete context;
    return nullptr;
  }
  if (!context) {
    if (!pattern) return nullptr;
    std::string searched = pattern;
    std::string objectPattern;
    if (record) {
      VFileName name(searched);
      std::string subObject;
      if (IsObject(name, nullptr, &subObject)) {
        if (subObject.empty()) return nullptr;
        objectPattern = searched;
        searched = objectStoragePattern(searched);
        if (searched.empty()) return nullptr;
      }
    }
    std::string translated;
    sys_trans(translated, searched);
    // The search buffers hold 513 bytes: a longer pattern is refused.
    if (std::strlen(pattern) >= kBufferSize || translated.size() >= kBufferSize ||
        translated.find('\\') == std::string::npos) {
      log_show(nullptr, kDiskModule, kSearchError, std::string(pattern));
      return nullptr;
    }
    context = new (std::nothrow) VSearchContext(translated, objectPattern);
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
    if (record) {
      const std::string& object = context->objectPattern();
      fillRecord(*record, context->findData(), object.empty() ? match : objectNameOfMatch(object, match));
    }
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

void* dsk_fsearchpath(void*, void* handle, const char* pattern, char* outName, full_pth* path) {
  return search(handle, pattern, outName, false, path);
}

void* dsk_dsearch(void*, void* handle, const char* pattern, char* outName) {
  return search(handle, pattern, outName, true);
}

int dsk_getinfo(void* context, int code, std::uint32_t* value) {
  const auto* channel = static_cast<const DiskChannel*>(context);
  if (!channel) return 0;
  switch (code) {
    case 1:
      *value = channel->mounted;
      return 1;
    case 5:
      *value = 1;
      return 1;
    case 7:
      *value = 8;
      return 1;
    case 10:
      *value = channel->driveType == DRIVE_REMOVABLE ? 1 : channel->driveType == DRIVE_CDROM ? 7 : 2;
      return 1;
    default:
      return 0;
  }
}

int dsk_delete(const char* path) {
  std::string translated;
  sys_trans(translated, path);
  if (FileServices().__DeleteFile(translated.c_str())) return 1;
  const DWORD error = GetLastError();
  log_show(nullptr, kDiskModule, kDeleteError, std::string(path));
  log_sys(nullptr, kDiskModule, kOsError, error);
  return 0;
}

int dsk_error(void* file) { return static_cast<DiskFile*>(file)->error; }

int dsk_eom(void* file) { return static_cast<DiskFile*>(file)->endOfMedium; }

int DeleteDirTree(VFileName directory) {
  const int set = directory.SetPart(NAM_CODE_FILEPART, "*.*");
  if (set < 1) return set;
  FileServices services;
  WIN32_FIND_DATAA data{};
  FileServicesHandle find = services.__FindFirstFile(directory.c_str(), &data);
  if (!isOpen(find)) {
    const DWORD error = GetLastError();
    if (error == 18 || error == 2) return 1;
    log_sys(nullptr, kDiskModule, kOsError, error);
    return -1;
  }
  int result = 1;
  do {
    const std::string entry = data.cFileName;
    if (entry == "." || entry == "..") continue;
    VFileName item(directory);
    if (item.SetPart(NAM_CODE_FILEPART, entry.c_str()) < 1) {
      result = -1;
      break;
    }
    BOOL done = FALSE;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A link or mount point is removed, never emptied: what it names stays.
      VFileName below(item.GetPath() + "\\");
      const int emptied = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? 1 : DeleteDirTree(below);
      if (emptied < 0) {
        result = emptied;
        break;
      }
      done = services.__RemoveDirectory(item.c_str());
    } else {
      done = services.__DeleteFile(item.c_str());
    }
    if (!done) {
      const DWORD error = GetLastError();
      result = error == 19 ? -2 : -1;
      if (result == -1) log_sys(nullptr, kDiskModule, kOsError, error);
      break;
    }
  } while (services.__FindNextFile(find, &data));
  if (!services.__FindClose(find)) {
    log_sys(nullptr, kDiskModule, kOsError, GetLastError());
    if (result == 1) result = -1;
  }
  return result;
}
