/*
 * Carries out file moves for the vault: copy to the destination, verify what is already there,
 * then delete the sources and the folders they leave empty. New folders and finished copies are
 * recorded with FileTransaction so that they can be undone. After a copy, deleteMovedSourceFiles
 * must run before deleteMovedSourceDirs, since the first collects the folders the second prunes.
 * The listing functions append to the caller's vector and do not clear it.
 */
#include "storage_io/file_commands.h"

#include <strings.h>

#include <exception>
#include <memory>
#include <stdexcept>

#include "foundation/directory_helpers.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "foundation/simple_error.h"
#include "platform/last_error.h"
#include "storage_io/file_base.h"
#include "storage_io/file_services.h"
#include "storage_io/file_services_error.h"
#include "storage_io/file_transaction.h"
#include "storage_io/media_calls.h"
#include "storage_io/path_helpers.h"
#include "storage_io/volume_helpers.h"

namespace FileCommands {

namespace {

constexpr int kGeneralModule = 1;
constexpr int kFileModule = 54;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kTrace = 16385;

// Removes one backslash at most and accepts an empty path.
std::string withoutTrailingBackslash(std::string path) {
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

std::string directoryOf(const VFileName& file) {
  VFileName directory(file);
  directory.SetPart(NAM_CODE_FILEPART, "");
  return directory.GetPath();
}

// Runs `step` for a clean-up that must not raise, logging what it raised.
template <typename Step>
void withoutRaising(const char* what, Step step) {
  // An exception ends the step where it stands, so entries the step had not yet reached are not
  // processed.
  try {
    step();
  } catch (const std::exception& error) {
    log_show(kFileModule, kWarning, "Exception while deleting %s after move: %s", what, error.what());
  } catch (...) {
    log_show(kFileModule, kWarning, "Exception while deleting %s after move.", what);
  }
}

}  // namespace

// Ignores letter case, so in a set ordered by this "C:\Data\A.dat" and "c:\data\a.dat" are one
// entry.
bool lesserVFileName::operator()(const VFileName& a, const VFileName& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool createPath(std::string path) {
  const std::string directory = withoutTrailingBackslash(path);
  if (FileServices().__CreateDirectory(directory.c_str(), nullptr)) {
    log_show(nullptr, kGeneralModule, kInformation, "Created path " + path);
    // Registered only once the folder has been created here, so a roll-back has no entry for a
    // folder that existed before.
    FileTransaction::instance().add(new UndoCreatePath(path.c_str()));
    return true;
  }
  if (GetLastError() == 183) return true;  // already there: not ours to undo
  log_show(nullptr, kGeneralModule, kInformation, "Couldn't create " + path);
  return false;
}

bool copy(std::string source, std::string destination, int overwrite) {
  // The last argument means "fail if the target exists", the reverse of `overwrite`. On failure no
  // undo entry is made, because there is no new copy to take back.
  if (!FileServices().__CopyFile(source.c_str(), destination.c_str(), overwrite == 0)) return false;
  FileTransaction::instance().add(new UndoFileCopy(destination.c_str()));
  return true;
}

// Differs from copy in passing both names through sys_trans first. The undo entry holds the
// translated destination, the name the copy was really made under.
bool waitingCopy(const char* source, const char* destination, bool overwrite) {
  std::string from;
  std::string to;
  sys_trans(from, source);
  sys_trans(to, destination);
  if (FileServices().__CopyFile(from.c_str(), to.c_str(), !overwrite)) {
    FileTransaction::instance().add(new UndoFileCopy(to.c_str()));
    return true;
  }
  // Saved at once, before the calls below can change the thread's last error.
  const DWORD error = GetLastError();
  const char* text = platform::win_error_text(error);
  log_show(kFileModule, kWarning, "Could not copy file : OS reports '%s'",
           text ? text : std::to_string(error).c_str());
  return false;
}

bool deleteFile(std::string path) {
  // The fallback below expands wildcards: a name holding one would delete
  // whatever it matches.
  if (path.find_first_of("*?") != std::string::npos) {
    log_show(kFileModule, kWarning, "Will not delete '%s': the name holds a wildcard", path.c_str());
    return false;
  }
  // A missing file already counts as deleted here, so the fallback is tried only after a real
  // failure.
  if (FileBase::deleteFile(path.c_str())) return true;
  return sys_delete(path.c_str()) == 1;
}

bool deleteDirectory(std::string path) { return FileServices().__RemoveDirectory(path.c_str()) == 1; }

// True means the folder was deleted or there was nothing to delete. False means the deletion or
// the check itself failed.
bool deleteDirectoryIfEmpty(std::string path) {
  path = withoutTrailingBackslash(path);
  // Cleared first so that a leftover error is not taken for this check's. If the check says no and
  // the error is still 0, the folder is simply not empty.
  SetLastError(ERROR_SUCCESS);
  if (FileServices().__PathIsDirectoryEmpty(path.c_str())) return deleteDirectory(path);
  // Not empty, or not there: nothing to delete. A check that failed says
  // neither, and the folder may well be empty.
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS || error == ERROR_DIR_NOT_EMPTY || error == ERROR_FILE_NOT_FOUND ||
         error == ERROR_PATH_NOT_FOUND;
}

// Works from the bottom up and returns whether nothing but empty folders was found. With an empty
// folder a and a file b\x.txt below `path`, a is removed, b stays and the result is false, so
// `path` stays as well.
bool deleteEmptyDirectoryTree(std::string path, bool removeTop) {
  addSlash(path);
  FileServices services;
  WIN32_FIND_DATAA entry{};
  FileServicesHandle find = services.__FindFirstFile((path + "*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    log_show(kGeneralModule, kError, "Failed to find directories due to the error: 0x%x",
             static_cast<unsigned>(GetLastError()));
    return false;
  }
  bool empty = true;
  // The first entry is the directory's own ".": the platform lists it first.
  while (services.__FindNextFile(find, &entry)) {
    const std::string name = entry.cFileName;
    if (name == "." || name == "..") continue;
    const std::string below = path + name;
    // The attribute and the separate check must agree. An entry that passes only one of them
    // counts as content and keeps the parent.
    const bool directory =
        (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && services.__PathIsDirectory(below.c_str());
    // The recursive call gets removeTop false, leaving the removal of `below` to this level. The
    // flag thus matters only for the folder the first caller named.
    if (directory && deleteEmptyDirectoryTree(below, false)) {
      if (services.__RemoveDirectory(below.c_str())) {
        log_show(kGeneralModule, kInformation, "Deleted empty directory: %s", below.c_str());
      }
    } else {
      empty = false;
    }
  }
  // What a listing cut short left out may be there.
  if (GetLastError() != ERROR_NO_MORE_FILES) empty = false;
  // Closed after the last error has been read and before the folder is removed, so no search is
  // still open on a folder being deleted.
  services.__FindClose(find);
  if (removeTop && empty && services.__RemoveDirectory(withoutTrailingBackslash(path).c_str())) {
    log_show(kGeneralModule, kInformation, "Deleted empty directory: %s", path.c_str());
  }
  return empty;
}

void deleteMovedSourceFiles(VFileNameSet& files, VFileNameSet& directories) {
  if (files.empty()) return;
  log_show(nullptr, kFileModule, kInformation, std::string("Deleting source files after copy..."));
  withoutRaising("source files", [&] {
    for (const VFileName& file : files) {
      log_show(kFileModule, kTrace, "\t %s", file.c_str());
      if (!deleteFile(file.GetPath())) {
        log_show(kFileModule, kWarning, "Could not delete file %s(%d)", file.c_str(), static_cast<int>(GetLastError()));
      }
      // Added even when the deletion failed. That does no harm, as the later pass removes only
      // empty folders and a file left behind keeps its own.
      directories.insert(VFileName(directoryOf(file)));
    }
  });
  files.clear();
}

void deleteMovedSourceDirs(VFileNameSet& directories) {
  if (directories.empty()) return;
  log_show(nullptr, kFileModule, kInformation, std::string("Deleting source directories after moving task..."));
  withoutRaising("source directories", [&] {
    for (const VFileName& directory : directories) {
      log_show(kFileModule, kTrace, "\t %s", directory.c_str());
      deleteEmptyDirectoryTree(directory.GetPath(), true);
    }
  });
  directories.clear();
}

// False means the destination is absent and the copy must be made; true means it can be kept. A
// destination that differs raises, so an existing file is not overwritten. With skipCompare its
// presence alone is enough.
bool checkDestinationFile(const char* source, const char* destination, unsigned offset, bool skipCompare) {
  if (!qo_FileExists(nullptr, destination)) return false;
  if (skipCompare) {
    log_show(kFileModule, kWarning, "Will not copy or validate file because it already exists: %s", destination);
    return true;
  }
  FileBase from;
  FileBase to;
  from.open(source, FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  to.open(destination, FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  // Sizes come first because they are known once the files are open; files of different length are
  // then not read at all.
  if (from.getPhysicalSize() == to.getPhysicalSize()) {
    from.seek(offset);
    to.seek(offset);
    if (from.getFileCrc(nullptr) == to.getFileCrc(nullptr)) {
      log_show(kFileModule, kWarning, "Will not copy file because it already exists: %s", destination);
      return true;
    }
  }
  log_show(kGeneralModule, kError, "File exists and it is different from source: %s", destination);
  throw std::runtime_error("Delete or rename this file in order to have a successful move");
}

VFileName copyFileToGroupBase(VFileName& source, VFileName destinationDirectory, unsigned, bool skipCompare) {
  VFileName result(destinationDirectory.GetPath());
  // The source's directory is the source without its file part (the name
  // part alone would leave the extension and never name a directory).
  const std::string sourceDirectory = directoryOf(source);
  // Within one directory the source would be found as its own identical destination and pass as
  // copied. Deleting the moved sources afterwards would then destroy the sole copy.
  if (samePhysicalPath(result.GetPath(), sourceDirectory)) {
    throw std::runtime_error(VaultUtilities::formatMessage(
        "Check your storage settings: '%s' and '%s' point to the same physical directory", result.c_str(),
        sourceDirectory.c_str()));
  }
  result.SetPart(NAM_CODE_FILEPART, source.GetPart(NAM_CODE_FILEPART).c_str());
  // The copy runs only when the destination is absent, and still with overwrite off, so a file
  // that appears after the check makes it fail instead of being replaced.
  if (!checkDestinationFile(source.c_str(), result.c_str(), 0, skipCompare) &&
      !waitingCopy(source.c_str(), result.c_str(), false)) {
    throw Error(VaultUtilities::formatMessage("Could not copy file %s to %s", source.c_str(), result.c_str()).c_str());
  }
  return result;
}

VFileName copyFileBase(VFileName source, VFileName destinationDirectory, unsigned unused, bool skipCompare) {
  dsk_credir(nullptr, destinationDirectory.c_str(), 0, nullptr, nullptr, 0);
  return copyFileToGroupBase(source, destinationDirectory, unused, skipCompare);
}

void addSlash(std::string& path) {
  // An empty path would become a lone backslash, which names the root of the current drive.
  if (path.empty()) throw std::runtime_error("Empty File Name encountered while trying to append backslash.");
  if (path.back() != '\\') path += '\\';
}

void addSlash(VFileName& path) {
  std::string text = path.GetPath();
  addSlash(text);
  path.SetName(text);
}

bool getRemoteFileList(std::string directory, std::string mask, std::vector<std::string>& names) {
  addSlash(directory);
  forEachMatch(directory + mask, FindExInfoStandard, [&names](const WIN32_FIND_DATAA& entry) {
    const std::string name = entry.cFileName;
    if (name != "." && name != "..") names.push_back(name);
    return true;
  });
  return true;
}

// Searches once per mask. For "*.dat;*.idx" the first mask is characters 0 to 4 and the next
// starts at 6; with no further semicolon the count passed to substr exceeds the rest, so it runs
// to the end. A file matching two masks is listed twice.
void getMultiMaskRemoteFileList(const std::string& directory, const std::string& masks,
                                std::vector<std::string>& names) {
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = masks.find(';', start);
    getRemoteFileList(directory, masks.substr(start, end - start), names);
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

namespace {

// Calls `found` with each full name the disk device finds for the pattern;
// false when no device could be assigned. A search that a failed listing
// ended raises FileServicesError.
template <typename Found>
bool searchDevice(const std::string& pattern, Found found) {
  // The deleter releases the device on each way out, including an exception from `found`.
  std::unique_ptr<MediaDevice, int (*)(MediaDevice*)> device(dev_assign(pattern.c_str(), 1), dev_dassgn);
  if (!device) return false;
  char match[513];
  void* handle = nullptr;
  // The pattern goes in with the first call only. Later calls pass null and continue from the
  // handle the previous one returned.
  const char* first = pattern.c_str();
  for (;;) {
    // A null handle means either the end or a failure, and only the last error tells them apart,
    // so it is cleared before each call.
    SetLastError(ERROR_SUCCESS);
    handle = dev_fsearch(device.get(), handle, first, match);
    if (!handle) break;
    first = nullptr;
    found(std::string(match));
  }
  const DWORD error = GetLastError();
  if (error != ERROR_SUCCESS && error != ERROR_NO_MORE_FILES) {
    throw FileServicesError(pattern, error, "Cannot list " + pattern);
  }
  return true;
}

}  // namespace

// Returns bare file names, folders included, and gives an unchanged list when no device could be
// assigned. The directory needs its trailing backslash, as the mask is simply appended: "C:\Data"
// with "*.dat" would search for "C:\Data*.dat".
bool getFileList(std::string directory, std::string mask, std::vector<std::string>& names) {
  searchDevice(directory + mask, [&](const std::string& match) {
    VFileName name(match);
    names.push_back(name.GetPart(NAM_CODE_FILEPART));
  });
  return true;
}

// Returns full names and leaves folders out. Unlike the form above it raises when no device could
// be assigned, so an empty result here means that no file matched.
bool getFileList(std::string directory, std::string mask, std::vector<VFileName>& names) {
  const bool assigned = searchDevice(directory + mask, [&](const std::string& match) {
    if (!IsDir(FileServices().__GetFileAttributes(match.c_str()))) names.emplace_back(match);
  });
  if (!assigned) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Could not obtain file list for directory %s", directory.c_str()));
  }
  return true;
}

}  // namespace FileCommands
