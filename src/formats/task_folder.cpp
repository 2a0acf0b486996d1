#include "formats/task_folder.h"

#include <cctype>
#include <exception>

#include <boost/algorithm/string/predicate.hpp>

#include "database/db_interface_manager.h"
#include "platform/path_map.h"
#include "storage_locations/task_storage_descriptor.h"

namespace {

// A GUID text as one spelling: no braces, lower case.
std::string bareGuid(std::string guid) {
  if (guid.size() >= 2 && guid.front() == '{' && guid.back() == '}') guid = guid.substr(1, guid.size() - 2);
  for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return guid;
}

std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

}  // namespace

bool sameTaskGuid(const std::string& one, const std::string& other) { return bareGuid(one) == bareGuid(other); }

bool isTaskSynchFolder(const DataObjects::TaskDataObject& task, const std::string& directory) {
  if (task.id == 0 || task.standalone || task.synchLocation.empty()) return false;
  std::string own;
  try {
    DataObjects::TaskDataObject copy(task);
    own = TaskStorageDescriptor::getSynchFilesStorageLocation(copy);
  } catch (const std::exception&) {
    // Not knowing the task's folder must not let a change past the check.
    return true;
  }
  if (platform::same_place(directory, own)) return true;
  std::string posix;
  if (platform::to_posix_path(directory, posix) || platform::to_posix_path(own, posix)) return false;
  return boost::algorithm::iequals(withoutTrailingSlashes(directory), withoutTrailingSlashes(own));
}

bool vaultHoldsTask(const DataObjects::TaskDataObject& task) {
  DatabaseInterfaces::DbInterfaceManager manager;
  DataObjects::TaskDataObject stored;
  return manager.administratorInterface()->selectTaskByID(task.id, stored) && sameTaskGuid(stored.guid, task.guid);
}
