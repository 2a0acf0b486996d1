/*
 * Walks one folder with a find handle and returns the files whose names match one of the patterns.
 * open() sets the computer, its tasks and the folder; getNext() then draws entries from
 * findNext(), which starts the search when none is running and otherwise carries it on. The
 * position lives in search_ and searching_ between calls, until close(), a new open() or an
 * assignment ends it.
 */
#include "pool/computer_files_enumerator.h"

#include <cstring>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>

#include "database/administrator_session.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/settings.h"
#include "platform/last_error.h"
#include "pool/pool_log_ids.h"
#include "storage_io/file_services.h"
#include "storage_io/path_helpers.h"
#include "storage_io/qo_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {
namespace {

using namespace LogIds;

constexpr DWORD kNoMoreFiles = 18;
constexpr DWORD kFileNotFound = 2;
constexpr int kFileNamePart = 14;

// With the prefix "*.", the mask "qoc; cfg" gives "*.qoc" and "*.cfg". Pieces that are blank after
// trimming are dropped; a mask of blanks alone leaves no patterns, and getNext() then matches
// nothing.
std::vector<std::string> patternsOf(const std::string& mask, const std::string& prefix) {
  std::vector<std::string> patterns;
  for (std::string piece : tokenize(mask, ";", true)) {
    boost::algorithm::trim_if(piece, [](char c) { return c == ' ' || c == '\t'; });
    if (!piece.empty()) patterns.push_back(prefix + piece);
  }
  return patterns;
}

}  // namespace

ComputerFilesEnumerator::ComputerFilesEnumerator() {
  std::memset(&findData_, 0, sizeof findData_);
  std::string mask;
  sys_getconfigstr("ComputerFilesExtensionMask", mask, "qoc;cfg");
  patterns_ = patternsOf(mask, "*.");
}

ComputerFilesEnumerator::ComputerFilesEnumerator(const std::string& mask) : patterns_(patternsOf(mask, "")) {
  std::memset(&findData_, 0, sizeof findData_);
}

// search_ and searching_ keep their defaults: with a shared handle, both objects would close it.
// The copy therefore begins at the folder's first entry, even if the original was halfway through.
ComputerFilesEnumerator::ComputerFilesEnumerator(const ComputerFilesEnumerator& other)
    : patterns_(other.patterns_),
      computer_(other.computer_),
      findData_(other.findData_),
      folder_(other.folder_),
      tasks_(other.tasks_) {}

// Without the self test, assigning an object to itself would end its own search. The old search
// belongs to the old folder, so it is closed before the folder changes.
ComputerFilesEnumerator& ComputerFilesEnumerator::operator=(const ComputerFilesEnumerator& other) {
  if (this == &other) return *this;
  endSearch();
  patterns_ = other.patterns_;
  computer_ = other.computer_;
  findData_ = other.findData_;
  folder_ = other.folder_;
  tasks_ = other.tasks_;
  return *this;
}

ComputerFilesEnumerator::~ComputerFilesEnumerator() {
  try {
    close();
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::ComputerFilesEnumerator::~ComputerFilesEnumerator: %s",
             error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::ComputerFilesEnumerator::~ComputerFilesEnumerator");
  }
}

// The inner block ends the administrator session before the folder is looked up. A computer
// without a storage location leaves folder_ empty, and getNext() then reports the end at once.
void ComputerFilesEnumerator::open(const DataObjects::ComputerDataObject* computer) {
  close();
  computer_ = computer;
  {
    StorageGroupsLocations::AdministratorSession administrator;
    administrator->selectTaskByComputerID(computer->id, tasks_);
  }
  if (!computer->storageLocation.empty()) {
    DataObjects::ComputerDataObject copy = *computer;
    folder_ = TaskStorageDescriptor::getComputerStorageLocation(copy);
    AddTrailingSlash(folder_);
  }
}

void ComputerFilesEnumerator::close() {
  computer_ = nullptr;
  endSearch();
  folder_.clear();
  tasks_.clear();
}

// The flag is cleared before the close, so an exception from it cannot lead to a second close of
// the same handle.
void ComputerFilesEnumerator::endSearch() {
  if (!searching_) return;
  searching_ = false;
  FileServices().__FindClose(search_);
  search_ = FileServicesHandle();
}

// Directories are stepped over by looping. False means either the end or a failure, and getNext()
// tells them apart by the last error.
bool ComputerFilesEnumerator::findNext() {
  FileServices files;
  for (;;) {
    if (!searching_) {
      const std::string pattern = folder_ + "*.*";
      log_show(kSystemModule, kTrace, "Searching computer folder for files: '%s'", pattern.c_str());
      search_ = files.__FindFirstFile(pattern.c_str(), &findData_);
      if (static_cast<void*>(search_) == INVALID_HANDLE_VALUE) return false;
      searching_ = true;
    } else if (!files.__FindNextFile(search_, &findData_)) {
      return false;
    }
    if (!IsDir(findData_.dwFileAttributes)) return true;
  }
}

bool ComputerFilesEnumerator::getNext(VFileName& name) {
  if (!computer_) throw std::runtime_error("ComputerFilesEnumerator not initialized");
  if (!folder_.empty() && qo_PathExists(folder_.c_str())) {
    while (findNext()) {
      name = VFileName(folder_ + findData_.cFileName);
      for (const std::string& pattern : patterns_) {
        // The pattern is parsed in the found file's own name space, so that the two can be
        // compared; one match is enough.
        VFileName wanted(pattern, name.GetNameSpace());
        if (name.CompareParts(kFileNamePart, wanted) == 0) return true;
      }
    }
    // Running out of entries or finding none is the normal end; another code is raised, so a
    // broken listing is not taken for a complete one.
    const DWORD error = GetLastError();
    if (error != kNoMoreFiles && error != kFileNotFound) {
      throw std::runtime_error(VaultUtilities::formatMessage("FindFile failed with %d", static_cast<int>(error)));
    }
  }
  name = VFileName("");
  return false;
}

}  // namespace Pool
