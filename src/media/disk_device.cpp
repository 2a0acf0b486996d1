/*
 * Carries out the disk device's calls: channels on drives, name searches, volume labels, file
 * input and output, and the emptying of directory trees. dsk_assign makes a DiskChannel that later
 * calls take back as an opaque pointer until dsk_dassgn deletes it. A search handle is a
 * VSearchContext that lives until the search ends, and dsk_access opens the file of its latest
 * match. dsk_create and dsk_access return a DiskFile for the read, write and seek calls, which a
 * successful dsk_close deletes. On removable channels the volume calls work inside one directory,
 * which dsk_init empties and labels.
 */
#include "media/disk_device.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "formats/full_pth.h"
#include "foundation/logical_names.h"
#include "foundation/name_engine.h"
#include "foundation/os_time.h"
#include "logging/log_show.h"
#include "media/directory_chain.h"
#include "platform/last_error.h"
#include "platform/volume_api.h"
#include "storage_io/file_services.h"
#include "storage_io/os_file.h"
#include "storage_io/path_helpers.h"

namespace {

constexpr int kDiskModule = 32;
constexpr int kOsError = 4101;
constexpr int kAllocationError = 4109;
constexpr int kAssignError = 4204;
constexpr int kSearchError = 4205;
constexpr int kDeleteError = 4161;
constexpr int kInitError = 4201;
constexpr int kMountError = 4202;
constexpr int kInputError = 4144;
constexpr int kOutputError = 4145;
constexpr int kCloseError = 4148;
constexpr int kReadError = 4151;
constexpr int kWriteError = 4152;
constexpr int kAlignmentError = 4194;
constexpr int kInternalError = 4457;
constexpr DWORD kWriteProtect = 19;
constexpr DWORD kDiskFull = 112;
constexpr char kVolumeDirectory[] = "-QO-";
constexpr char kLabelFile[] = "VOLUME.NFO";
constexpr std::size_t kBufferSize = 513;
// The name pattern is matched as the system's names are: any letter case.
constexpr int kMatchFlags = 22;

// The path must be longer than the ending: "C:\a.pool" passes in any letter case, a bare ".pool"
// does not.
bool endsWithPool(const std::string& path) {
  if (path.size() <= 5) return false;
  std::string tail = path.substr(path.size() - 5);
  for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tail == ".POOL";
}

// Both null and INVALID_HANDLE_VALUE, which a failed open gives on Windows, count as closed, so
// finds and files share this one test.
bool isOpen(const FileServicesHandle& find) {
  return find != nullptr && static_cast<HANDLE>(find) != INVALID_HANDLE_VALUE;
}

// One open search: the current directory prefix with its open find, the
// name pattern, and for a recursive search the levels above the current
// directory, each with its own open find.
class VSearchContext {
 public:
  // `objectPattern`: the special-object pattern the search stands for.
  // `namesOnly`: the caller reads only names and kinds, not sizes or times.
  VSearchContext(const std::string& pattern, const std::string& objectPattern, bool namesOnly)
      : objectPattern_(objectPattern), namesOnly_(namesOnly) {
    // A "\.\" in the pattern asks for a recursive search. "C:\data\.\*.dat" splits at position 7
    // into the prefix "C:\data\" and the name pattern ".\*.dat"; "C:\data\*.dat" has no such mark
    // and splits at its last backslash into "C:\data\" and "*.dat". search() refuses a pattern
    // without a backslash, so a split is found.
    std::string::size_type split = pattern.find("\\.\\");
    recursive_ = split != std::string::npos;
    if (!recursive_) split = pattern.rfind('\\');
    prefix_ = pattern.substr(0, split + 1);
    namePattern_ = pattern.substr(split + 1);
    patternParsed_ = nam_parse(parsedPattern_, namePattern_.c_str(), 8) != 0;
  }
  ~VSearchContext() {
    // An exception leaving a destructor would end the program, so it is logged and dropped. When a
    // search is given up early, the saved levels still have open finds of their own.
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
      const char* entry = findData_.cFileName;
      if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
      result_.assign(prefix_).append(entry);
      // Kept apart from prefix_, which moves on into a reported directory further down while
      // result_ still names the entry in the old one.
      resultSplit_ = prefix_.size();
      const bool enter = recursive_ && isDirectory() && mayDescend();
      if (!matchesPattern(entry)) continue;
      if (enter) {
        // The directory is reported now; the next advance opens it.
        saved_.push_back(Level{find_, prefix_});
        // The saved level now holds the old find; with an empty find_ and opened_ false, the next
        // nextEntry starts a listing of the new prefix.
        find_ = FileServicesHandle();
        opened_ = false;
        prefix_ = result_ + "\\";
      }
      return true;
    }
  }
  bool isDirectory() const { return (findData_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  // 0, or the error of the listing that ended the search.
  DWORD failed() const { return failed_; }
  const WIN32_FIND_DATAA& findData() const { return findData_; }
  const std::string& result() const { return result_; }
  // The result with its logical name translated. The current directory's
  // translation is kept: its prefix ends in a separator, so translating the
  // whole name gives the translated prefix followed by the entry. A prefix
  // whose translation fails is translated whole each time, so the error names
  // the entry as before.
  void translatedResult(std::string& out) {
    // For "C:\data\a.dat" resultSplit_ is 8, and the kept translation serves if it was made for
    // exactly "C:\data\". An empty translatedFor_ never fits, since a prefix ends in a backslash.
    const bool known = translatedFor_.size() == resultSplit_ && result_.compare(0, resultSplit_, translatedFor_) == 0;
    if (!known) {
      translatedFor_.clear();
      const std::string prefix = result_.substr(0, resultSplit_);
      try {
        sys_trans(translatedPrefix_, prefix);
        translatedFor_ = prefix;
      } catch (const std::exception&) {
        sys_trans(out, result_);
        return;
      }
    }
    out.assign(translatedPrefix_).append(result_, resultSplit_, std::string::npos);
  }
  const std::string& objectPattern() const { return objectPattern_; }

 private:
  struct Level {
    FileServicesHandle find;
    std::string prefix;
  };

  // As nam_fmtmatch with the pattern parsed once for the whole search.
  bool matchesPattern(const char* entry) {
    if (!patternParsed_ || !nam_parse(parsedName_, entry, 8)) return false;
    return nam_match(8, 8, parsedName_, namePattern_.c_str(), parsedPattern_, entry, kMatchFlags) == 1;
  }

  // The next entry, leaving finished levels; false when none is left or a
  // listing failed (failed() tells).
  bool advance() {
    for (;;) {
      if (nextEntry()) return true;
      // After a failed listing the search stops with levels still saved; the destructor closes
      // their finds.
      if (saved_.empty() || failed_ != 0) return false;
      find_ = saved_.back().find;
      prefix_ = saved_.back().prefix;
      saved_.pop_back();
      // The parent's listing was already begun, so it goes on with __FindNextFile; a false here
      // would start it over and report its entries again.
      opened_ = true;
    }
  }

  // The next entry of the current directory; false when it has no more.
  bool nextEntry() {
    BOOL found = FALSE;
    DWORD error = 0;
    // A recursive search lists whole directories and leaves the choice to matchesPattern; a flat
    // one lets the system narrow the listing first.
    const std::string mask = prefix_ + (recursive_ ? std::string("*.*") : namePattern_);
    if (!opened_) {
      opened_ = true;
      find_ = services_.__FindFirstFileEx(mask.c_str(), namesOnly_ ? FindExInfoNames : FindExInfoStandard, &findData_);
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
    // The error was read before this, as closing the find may change the last error. A further
    // call then meets opened_ true and no open find, and returns false without an error.
    closeFind(find_);
    if (error != 0) {
      log_show(nullptr, kDiskModule, kSearchError, mask);
      log_sys(nullptr, kDiskModule, kOsError, error);
      failed_ = error;  // no level is taken for whole from a listing cut short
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
  DWORD failed_ = 0;
  bool recursive_ = false;
  WIN32_FIND_DATAA findData_{};
  FileServicesHandle find_;
  // Whether the listing of prefix_ has been begun, not whether find_ is still open.
  bool opened_ = false;
  std::string prefix_;
  std::string namePattern_;
  std::string result_;
  std::string objectPattern_;
  bool namesOnly_;
  nam_descriptor parsedPattern_;
  bool patternParsed_ = false;
  nam_descriptor parsedName_;
  std::size_t resultSplit_ = 0;  // the length of the directory prefix of result_
  // The prefix that translatedPrefix_ belongs to; empty when no translation is kept.
  std::string translatedFor_;
  std::string translatedPrefix_;
};

// The record of a full-path search: the entry's facts and one name block.
void fillRecord(full_pth& record, const WIN32_FIND_DATAA& entry, const std::string& name) {
  record.Init();
  record.path_flags = 1;
  record.attributes = entry.dwFileAttributes;
  // The high half is widened before the shift, which a 32-bit value could not hold: high 1 and low
  // 5 give 4294967301.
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

// Serves one step of a search. Without a handle it starts one from `pattern`; with a handle it
// goes on and ignores `pattern`; with a null outName it deletes the context, ending the search
// early. A match returns the context, to be passed to the next call. At the end the context is
// deleted here and null returned, so the caller must drop its handle and not pass it in again.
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
    // Only a full-path search takes object names: the storage pattern is searched in place of the
    // object's, and each match is turned back into an object name for the record. outName still
    // receives the storage path.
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
    // Only a full-path search hands the entry's facts back.
    context = new (std::nothrow) VSearchContext(translated, objectPattern, record == nullptr);
    if (!context) {
      log_show(kDiskModule, kAllocationError, "%ld", static_cast<long>(sizeof(VSearchContext)));
      return nullptr;
    }
  }
  while (context->nextMatch()) {
    if (directoriesOnly && !context->isDirectory()) continue;
    std::string match;
    context->translatedResult(match);
    if (match.size() >= kBufferSize) continue;  // cannot be handed back whole
    std::memcpy(outName, match.c_str(), match.size() + 1);
    if (record) {
      const std::string& object = context->objectPattern();
      fillRecord(*record, context->findData(), object.empty() ? match : objectNameOfMatch(object, match));
    }
    return context;
  }
  // The end, or a listing that failed: the last error tells which.
  const DWORD failed = context->failed();
  // Deleting closes the open finds, which may change the last error, so the failure is copied out
  // first and set last. ERROR_NO_MORE_FILES tells the caller that the search ran to its end.
  delete context;
  SetLastError(failed != 0 ? failed : ERROR_NO_MORE_FILES);
  return nullptr;
}

}  // namespace

// Returns 1 with a new channel in `*context`, or 0 with `*context` untouched. A UNC path is taken
// without asking the system for a drive type, and its channel keeps its default name.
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
  // GetDriveTypeA gives 0 for an unknown type and 1 for a missing root. Below 2, only an object
  // name or a path ending in ".pool" is still accepted.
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

// An unknown code or a null channel returns 0 and leaves `*value` as it was.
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
  // Saved first, because logging the first message may change the last error.
  const DWORD error = GetLastError();
  log_show(nullptr, kDiskModule, kDeleteError, std::string(path));
  log_sys(nullptr, kDiskModule, kOsError, error);
  return 0;
}

int dsk_error(void* file) { return static_cast<DiskFile*>(file)->error; }

// dsk_write sets this when the disk is full, and the calls here do not clear it again, unlike
// `error`.
int dsk_eom(void* file) { return static_cast<DiskFile*>(file)->endOfMedium; }

// Empties `directory` but leaves the directory itself. Returns 1 when nothing is left in it, -2
// when a removal fails on write protection, and -1 or SetPart's own result below 1 on other
// failures. It stops at the first entry it cannot remove, so a failed call may have deleted part
// of the tree.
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
  // Stays TRUE when the loop is left by a break, so the check after the loop reads the last error
  // only when __FindNextFile has just failed.
  BOOL listed = TRUE;
  do {
    const std::string entry = data.cFileName;
    // In a do-while loop `continue` goes to the condition, so the next entry is still fetched.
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
      // Error 19 is write protection. It is not logged here but passed on as -2, which writeLabel
      // returns and dsk_init turns into 2.
      result = error == 19 ? -2 : -1;
      if (result == -1) log_sys(nullptr, kDiskModule, kOsError, error);
      break;
    }
  } while ((listed = services.__FindNextFile(find, &data)) != FALSE);
  // A tree whose listing was cut short is not emptied.
  if (!listed && GetLastError() != 18) {
    log_sys(nullptr, kDiskModule, kOsError, GetLastError());
    result = -1;
  }
  // This also ends the listing before the calling level of the recursion removes this directory. A
  // close error replaces only a success, never an earlier failure code.
  if (!services.__FindClose(find)) {
    log_sys(nullptr, kDiskModule, kOsError, GetLastError());
    if (result == 1) result = -1;
  }
  return result;
}

namespace {

bool isRemovable(const DiskChannel& channel) { return channel.driveType == DRIVE_REMOVABLE; }

// "-QO-" as the last directory level of the channel's name.
VFileName volumeDirectory(const DiskChannel& channel) {
  VFileName directory(channel.name);
  directory.SetPart(NAM_CODE_LASTDIR, kVolumeDirectory);
  return directory;
}

// The name moved into the volume directory; false when it cannot be.
bool inVolume(const DiskChannel& channel, std::string& name) {
  // On other drives the name stays as it is. On a removable one its directory part is replaced,
  // not extended: "E:\a\f.dat" becomes f.dat in the volume directory. A false result leaves `name`
  // unchanged.
  if (!isRemovable(channel)) return true;
  VFileName moved(name);
  const std::string root = volumeDirectory(channel).GetPart(NAM_CODE_DIRPART);
  if (moved.SetPart(NAM_CODE_DIRPART, root.c_str()) < 1) return false;
  name = moved.GetPath();
  return true;
}

void* volumeSearch(void* context, void* handle, const char* pattern, char* outName, bool directoriesOnly) {
  const auto* channel = static_cast<const DiskChannel*>(context);
  // Only the call that starts a search moves the pattern; later calls go on with the context,
  // which already holds the moved one.
  if (!handle && pattern && outName) {
    std::string moved = pattern;
    if (!inVolume(*channel, moved)) return nullptr;
    return search(nullptr, moved.c_str(), outName, directoriesOnly);
  }
  return search(handle, pattern, outName, directoriesOnly);
}

void logOsError(DWORD error) { log_sys(nullptr, kDiskModule, kOsError, error); }

DiskFile* newFile(const std::string& path) {
  DiskFile* file = new (std::nothrow) DiskFile(path);
  if (!file) log_show(kDiskModule, kAllocationError, "%ld", static_cast<long>(sizeof(DiskFile)));
  return file;
}

// -2 write-protected, -1 another failure, 1 labelled.
int writeLabel(const DiskChannel& channel, const char* label, int length) {
  std::string directory = volumeDirectory(channel).GetPath();
  RemoveTrailingSlash(directory);
  std::string translated;
  sys_trans(translated, directory);
  FileServices services;
  if (!services.__CreateDirectory(translated.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    if (error == kWriteProtect) return -2;
    // 183 means the directory exists already, as when a medium is labelled again.
    if (error != 183) return -1;
  }
  // Labelling erases: what the volume directory holds is deleted before the label file is written.
  // The added backslash makes the last level count as a directory, not as a file name.
  const int emptied = DeleteDirTree(VFileName(translated + "\\"));
  if (emptied < 0) return emptied;
  OsFile file(translated + "\\" + kLabelFile, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, false);
  const DWORD written = file.write(label, static_cast<unsigned int>(length));
  return written < static_cast<DWORD>(length) ? -1 : 1;
}

}  // namespace

// Returns 1 for a labelled medium, 2 for a write-protected one and 0 for another failure, the only
// case that logs message 4201. A channel that is not removable fails without touching the disk.
int dsk_init(void* context, const char* label, int length) {
  auto* channel = static_cast<DiskChannel*>(context);
  const int status = isRemovable(*channel) ? writeLabel(*channel, label, length) : -1;
  channel->labelLength = length;
  if (status == -2) return 2;
  if (status == 1) return 1;
  log_show(nullptr, kDiskModule, kInitError, channel->name.GetPath());
  return 0;
}

// Returns 1 with the label read, 0 when there is no labelled medium to use, and -1 after logging
// message 4202. A volume that answers but is not removable falls through to the -1.
int dsk_mount(void* context, unsigned, char* label, int length) {
  auto* channel = static_cast<DiskChannel*>(context);
  // Acts as the empty drive after an eject: the first mount after dsk_dismount with a flag gives
  // 0, and the next one looks at the drive.
  if (channel->ejected) {
    channel->ejected = 0;
    return 0;
  }
  DWORD serial = 0;
  if (!GetVolumeInformationA(channel->name.GetRootPath().c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_READY || error == ERROR_INVALID_PARAMETER) return 0;
    logOsError(error);
  } else if (isRemovable(*channel)) {
    std::string translated;
    sys_trans(translated, volumeDirectory(*channel).GetPath() + kLabelFile);
    FileServices services;
    FileServicesHandle file =
        services.__CreateFile(translated.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
    if (!isOpen(file)) {
      // An unlabelled medium is no medium of ours; a label we cannot open is an error.
      const DWORD error = GetLastError();
      if (error == 2 || error == 3) return 0;
      logOsError(error);
    } else {
      DWORD read = 0;
      const BOOL done = services.__ReadFile(file, label, static_cast<DWORD>(length), &read, nullptr);
      const DWORD error = done ? 0 : GetLastError();
      services.__CloseHandle(file);
      if (done) {
        // Clears the rest of the buffer: length 80 with 20 bytes read zeroes 60. A label that
        // fills the buffer gets no terminating zero.
        std::memset(label + read, 0, static_cast<std::size_t>(length) - read);
        channel->labelLength = length;
        channel->mounted = 1;
        channel->ejected = 0;
        return 1;
      }
      logOsError(error);
    }
  }
  log_show(nullptr, kDiskModule, kMountError, channel->name.GetPath());
  return -1;
}

int dsk_dismount(void* context, int flag, int) {
  auto* channel = static_cast<DiskChannel*>(context);
  channel->mounted = 0;
  if (flag) channel->ejected = 1;
  return 1;
}

void* dsk_volume_fsearch(void* context, void* handle, const char* pattern, char* outName) {
  return volumeSearch(context, handle, pattern, outName, false);
}

void* dsk_volume_dsearch(void* context, void* handle, const char* pattern, char* outName) {
  return volumeSearch(context, handle, pattern, outName, true);
}

// Creates a file for writing, or empties an existing one, after making the directories above it.
// The header is required and must be at least as large as DiskFile's header field, as that many
// bytes are copied. On success the caller owns the DiskFile until dsk_close; the failure paths
// below delete it.
void* dsk_create(void* context, const char* name, int, const void* header, char* outName) {
  const auto* channel = static_cast<const DiskChannel*>(context);
  DiskFile* file = newFile(name ? name : "");
  if (!file) return nullptr;
  if (!header) {
    log_show(nullptr, kDiskModule, kOutputError, file->path);
    delete file;
    return nullptr;
  }
  std::memcpy(file->header, header, sizeof file->header);
  file->written = 1;
  if (!inVolume(*channel, file->path)) {
    delete file;
    return nullptr;
  }
  FileServices services;
  DWORD error = 0;
  // With a null header dsk_credir makes just the directory chain; 0 and 1 are both success.
  if (dsk_credir(context, file->path.c_str(), 0, nullptr, nullptr, 8) < 0) {
    error = GetLastError();
  } else {
    std::string translated;
    sys_trans(translated, file->path);
    // CREATE_ALWAYS fails on an existing read-only or hidden file, so the attributes are reset
    // first. The result is ignored because the file may not exist yet.
    services.__SetFileAttributes(translated.c_str(), FILE_ATTRIBUTE_NORMAL);
    file->handle = services.__CreateFile(translated.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                         FILE_FLAG_SEQUENTIAL_SCAN, FileServicesHandle());
    if (isOpen(file->handle)) {
      if (outName) {
        const std::size_t length = std::min<std::size_t>(file->path.size(), kBufferSize - 1);
        std::memcpy(outName, file->path.data(), length);
        outName[length] = '\0';
      }
      return file;
    }
    error = GetLastError();
  }
  log_show(nullptr, kDiskModule, kOutputError, file->path);
  logOsError(error);
  delete file;
  return nullptr;
}

// `search` is a live search handle. The file opened is its latest match, so this must come before
// a further search call moves on or deletes the context.
void* dsk_access(void* search, int, void*, void*, void*) {
  const auto* context = static_cast<const VSearchContext*>(search);
  DiskFile* file = newFile(context->result());
  if (!file) return nullptr;
  std::string translated;
  sys_trans(translated, file->path);
  file->handle = FileServices().__CreateFile(translated.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_SEQUENTIAL_SCAN, FileServicesHandle());
  if (isOpen(file->handle)) return file;
  const DWORD error = GetLastError();
  log_show(nullptr, kDiskModule, kInputError, file->path);
  logOsError(error);
  delete file;
  return nullptr;
}

// Returns 1 with the bytes read in `*count`, where 0 means the end of the file, and 0 on failure.
// The length must be a multiple of 512: 700 leaves 188 and is refused. `buffer` needs at least one
// byte, as its first is cleared up front.
int dsk_read(void* handle, void* buffer, int length, int* count) {
  auto* file = static_cast<DiskFile*>(handle);
  *count = 0;
  file->error = 0;
  *static_cast<char*>(buffer) = '\0';
  if (length % 512 != 0) {
    log_show(nullptr, kDiskModule, kAlignmentError, std::string());
    file->error = 1;
    return 0;
  }
  DWORD read = 0;
  if (FileServices().__ReadFile(file->handle, buffer, static_cast<DWORD>(length), &read, nullptr)) {
    *count = static_cast<int>(read);
    return 1;
  }
  const DWORD error = GetLastError();
  log_show(nullptr, kDiskModule, kReadError, file->path);
  logOsError(error);
  file->error = 1;
  return 0;
}

int dsk_write(void* handle, const void* buffer, int length, int* count) {
  auto* file = static_cast<DiskFile*>(handle);
  *count = 0;
  file->error = 0;
  DWORD written = 0;
  if (FileServices().__WriteFile(file->handle, buffer, static_cast<DWORD>(length), &written, nullptr)) {
    *count = static_cast<int>(written);
    return 1;
  }
  const DWORD error = GetLastError();
  // A full disk returns 1, not a failure, and dsk_eom tells it apart. A part written is not
  // counted: with 4096 bytes asked for and 1000 written, `*count` is 0.
  if (error == kDiskFull) {
    file->endOfMedium = 1;
    *count = written == static_cast<DWORD>(length) ? static_cast<int>(written) : 0;
    return 1;
  }
  log_show(nullptr, kDiskModule, kWriteError, file->path);
  logOsError(error);
  file->error = 1;
  return 0;
}

// The origins 0, 1 and 2 are the system's begin, current and end and pass through unchanged. The
// new position is not handed back.
int dsk_seek(void* handle, std::int32_t offset, int origin) {
  auto* file = static_cast<DiskFile*>(handle);
  file->error = 0;
  if (origin < 0 || origin > 2) {
    log_show(nullptr, kDiskModule, kInternalError, std::string("invalid seek mode"));
    file->error = 1;
    return -1;
  }
  if (FileServices().__SetFilePointer(file->handle, offset, nullptr, static_cast<DWORD>(origin)) == 0xFFFFFFFFu) {
    logOsError(GetLastError());
    file->error = 1;
    return -1;
  }
  return 1;
}

// After a 1 the DiskFile is gone and the pointer must not be used, not even for dsk_error. After a
// 0 it still exists with `error` set, and the caller still owns it.
int dsk_close(void* handle, void*) {
  auto* file = static_cast<DiskFile*>(handle);
  file->error = 0;
  if (isOpen(file->handle)) {
    FileServices services;
    // A failed flush keeps the file open, so a later close can try again.
    const bool flushed = !file->written || services.__FlushFileBuffers(file->handle);
    if (!flushed || !services.__CloseHandle(file->handle)) {
      const DWORD error = GetLastError();
      log_show(nullptr, kDiskModule, kCloseError, file->path);
      logOsError(error);
      file->error = 1;
      return 0;
    }
  }
  delete file;
  return 1;
}
