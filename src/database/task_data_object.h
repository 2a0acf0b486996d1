#pragma once
// The task record of the vault database: a backup task of one computer.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class TaskDataObject : public DataObject {
 public:
  enum WorkingStatus : std::uint32_t { Disabled = 0, Enabled = 1, Suspect = 2 };
  // 0 the default mode; 2 paused replication, 4 redirected backups.
  enum OperatingMode : std::uint32_t { DefaultMode = 0, PausedReplication = 2, RedirectedBackups = 4 };

  TaskDataObject() = default;
  TaskDataObject(const TaskDataObject&) = default;
  TaskDataObject& operator=(const TaskDataObject&) = default;
  ~TaskDataObject() override = default;

  // "name (guid, #id) ", trailing blank included: the task in log lines.
  std::string toLogString() const;

  std::uint32_t vaultId = 0;
  std::uint32_t computerId = 0;
  std::string name;  // unique per computer; names the task's directory
  std::int64_t creationDate = 0;  // carried
  std::string archiveGroup;
  std::string guid;
  std::uint32_t status = Enabled;  // WorkingStatus
  bool standalone = false;  // storage not laid out under the computer and task directories
  bool extraFlag = false;   // carried
  std::uint32_t operatingMode = DefaultMode;  // OperatingMode
  bool extraFlag2 = false;  // carried
  std::string extraText;    // carried
  std::string synchLocation;  // location of the synchronisation and log files; empty until chosen
  std::uint32_t synchLocationPathPolicy = 4;
  std::string secondaryGroup;
  std::uint64_t originalSize = 0;  // original data size as last stored in the database
};

}  // namespace DataObjects
