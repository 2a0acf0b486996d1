/*
 * Answers whether a folder belongs to a task and whether the vault still holds that task. GUIDs
 * are compared and looked up in one bare spelling, while folders are compared first by the place
 * they map to and by text only when neither maps to a local path. The functions keep no state and
 * take no lock themselves.
 */
#include "formats/task_folder.h"

#include <cctype>
#include <exception>

#include <boost/algorithm/string/predicate.hpp>

#include "database/database_interfaces.h"
#include "database/db_interface_manager.h"
#include "platform/path_map.h"
#include "storage_io/file_base.h"
#include "storage_io/index_file_base.h"
#include "storage_locations/task_storage_descriptor.h"

namespace {

// For comparing only: "C:\" becomes "C:", which no longer names the root.
std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

}  // namespace

// Braces go only as a pair, so "{AB}" gives "ab" but "{AB" gives "{ab".
std::string bareTaskGuid(const std::string& guid) {
  std::string bare = guid;
  if (bare.size() >= 2 && bare.front() == '{' && bare.back() == '}') bare = bare.substr(1, bare.size() - 2);
  for (char& c : bare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return bare;
}

bool sameTaskGuid(const std::string& one, const std::string& other) { return bareTaskGuid(one) == bareTaskGuid(other); }

bool vaultHoldsTaskGuid(DatabaseInterfaces::AdministratorInterface& administrator, const std::string& guid) {
  DataObjects::TaskDataObject held;
  return administrator.selectTaskByGUID(bareTaskGuid(guid), held);
}

std::string taskGuidInHeader(const std::string& path) {
  IndexFileBase file;
  file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  const std::string owner = file.header().getTaskIdentification();
  file.close(false);
  return owner;
}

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
  // Where either path maps to a local one, the answer of same_place stands. The text decides only
  // when neither does, and the mapped path itself is not used.
  if (platform::to_posix_path(directory, posix) || platform::to_posix_path(own, posix)) return false;
  return boost::algorithm::iequals(withoutTrailingSlashes(directory), withoutTrailingSlashes(own));
}

bool vaultHoldsTask(const DataObjects::TaskDataObject& task) {
  DatabaseInterfaces::DbInterfaceManager manager;
  DataObjects::TaskDataObject stored;
  // The id alone is not enough, since its row may carry another task's GUID. The row is compared
  // only once it was found.
  return manager.administratorInterface()->selectTaskByID(task.id, stored) && sameTaskGuid(stored.guid, task.guid);
}
