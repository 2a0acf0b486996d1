#pragma once
// Pool::ComputerFilesEnumerator: the files of a backup computer's own
// folder on the vault (not its tasks' files) whose names match a list of
// patterns, by default those of the setting "ComputerFilesExtensionMask".
// A copy never shares its original's search: it starts one of its own.

#include <string>
#include <vector>

#include "database/computer_data_object.h"
#include "database/task_data_object.h"
#include "foundation/file_name.h"
#include "platform/file_types.h"
#include "storage_io/file_services_handle.h"

namespace Pool {

class ComputerFilesEnumerator {
 public:
  // "*." + each piece of the setting (default "qoc;cfg").
  ComputerFilesEnumerator();
  // Each piece of `mask` as it stands.
  explicit ComputerFilesEnumerator(const std::string& mask);
  ComputerFilesEnumerator(const ComputerFilesEnumerator& other);
  ComputerFilesEnumerator& operator=(const ComputerFilesEnumerator& other);
  virtual ~ComputerFilesEnumerator();

  virtual void open(const DataObjects::ComputerDataObject* computer);
  // The next matching file as a full path; false (and an empty name) at the end.
  virtual bool getNext(VFileName& name);
  virtual void close();

  const std::vector<std::string>& patterns() const { return patterns_; }
  const std::vector<DataObjects::TaskDataObject>& tasks() const { return tasks_; }

 private:
  bool findNext();
  void endSearch();

  std::vector<std::string> patterns_;
  const DataObjects::ComputerDataObject* computer_ = nullptr;
  FileServicesHandle search_;
  bool searching_ = false;
  WIN32_FIND_DATAA findData_;
  std::string folder_;
  std::vector<DataObjects::TaskDataObject> tasks_;
};

}  // namespace Pool
