#pragma once
// DbActivityLog: the activity (usage) records of one task kept in the vault
// database in place of a file. Host programs open it for reading (mode 0),
// which fetches every record of the task at once, or for writing (any other
// mode), which adds each record as it is written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "database/activity_entry.h"
#include "database/database_interfaces.h"

class DbActivityLog {
 public:
  explicit DbActivityLog(unsigned taskId);
  virtual ~DbActivityLog();
  DbActivityLog(const DbActivityLog&) = delete;
  DbActivityLog& operator=(const DbActivityLog&) = delete;

  // Connects on first use (VaultUtilities::Error 1/4099 "Failed to create
  // database connection." when no interface can be had). Read mode fetches
  // the task's records afresh and starts at the first; write mode leaves
  // what was fetched before as it is.
  virtual void Open(int mode);
  virtual void Close() {}
  virtual int IsOpen() { return 1; }
  // The next fetched record; at the end `atEnd` is 1 and `entry` is left
  // alone. The flag plays no part.
  virtual void ReadEntry(VActivityEntry& entry, int& atEnd, bool unused);
  // Adds one record of this log's task; with `toLocalTime` its time is first
  // re-expressed in the local zone. Connects itself when not yet open.
  virtual void WriteEntry(const VActivityEntry& entry, int toLocalTime);

 private:
  void connect();

  std::uint32_t taskId;
  bool readMode = false;
  std::vector<VActivityEntry> entries;
  std::size_t cursor = 0;
  std::unique_ptr<DatabaseInterfaces::ApplicationInterface> application;
};
