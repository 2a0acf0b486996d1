#pragma once
// Replication::Schedule: the vault's schedule file "QO_CONF:Schedule.cfg"
// (at most 131072 bytes) loaded as ScheduleEntry records and stored again,
// and the entries that belong to replication: the base vault's "Replicate
// vault" entry and one "Replication satellite vault <id>" entry per
// satellite.
//
// Every change (load, edit, store) holds one named mutex for the file, so
// processes storing at once lose no entry; a holder that dies frees it. A
// store writes "Schedule.cfg.tmp" and renames it over the file, so a crash
// or a failed store leaves the earlier file whole.

#include <string>
#include <vector>

#include "jobs/schedule_entry.h"
#include "storage_io/file_base.h"

namespace Replication {

class Schedule {
 public:
  static const char* const REPLICATION_TOKEN;      // "ReplicationSchedule"
  static const char* const REPLICATION_DESC_1TO1;  // "Replicate vault"
  static const char* const REPLICATION_DESC_NTO1;  // "Replication satellite vault"
  static constexpr unsigned MAX_FILE_SIZE = 131072;

  Schedule() = default;
  Schedule(const Schedule&) = default;
  Schedule& operator=(const Schedule&) { return *this; }
  virtual ~Schedule() = default;

  // The file's entries, or those whose description is `filter` (ignoring
  // case) when it is not empty.
  virtual void loadEntries(std::vector<ScheduleEntry>& entries, const std::string& filter);
  // Replaces the entries described by `description` (every replication
  // entry when it is empty) by `entries`, appended after the others.
  virtual void storeReplicationEntries(const std::vector<ScheduleEntry>& entries, const std::string& description);
  // Makes `entries` the file's content. Raises std::invalid_argument for a
  // command or description holding a CR, LF or zero byte (the file is left
  // alone).
  virtual void storeAllEntries(const std::vector<ScheduleEntry>& entries);

  void deleteScheduleEntryForSatellite(unsigned satelliteId);

  static bool IncludeEntry(const ScheduleEntry& entry, const std::string& description);
  static bool isReplicationEntry(const ScheduleEntry& entry);

 private:
  void openScheduleFile(FileBase& file, FileBase::AccessMode mode);
  // The two halves without the file's lock, for callers that hold it.
  void readEntries(std::vector<ScheduleEntry>& entries, const std::string& filter);
  void writeEntries(const std::vector<ScheduleEntry>& entries);
};

}  // namespace Replication
