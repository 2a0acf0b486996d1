#pragma once
// Synchronisation entries as tests of sets make them (a full backup of
// 1 May 2026 with 1000 original bytes per safeset number), and the task
// whose set they are.

#include <cstdint>
#include <string>

#include "database/task_data_object.h"
#include "formats/synch_entry.h"
#include "tests/support/memory_task_database.h"

namespace vault_test {

// Owned by the caller (or by the set it is added to).
inline VSynchEntry* newSynchEntry(std::uint32_t number, std::uint32_t previous = 0,
                                  std::uint32_t peripheral = VSynchEntry::ONLINE, const char* location = nullptr) {
  VSynchEntry* e = new VSynchEntry;
  e->synchnum = number;
  e->synchcmp = previous;
  e->flags = 1;
  e->backuptime = isotime(2026, 5, 1, 10, 0, 0);
  e->peripheral = peripheral;
  e->originalBytes = VBigInt(1000u * number);
  // No location: one of the safeset's own.
  e->location = VFileName(location ? std::string(location) : "C:\\Vault\\T\\" + std::to_string(number));
  return e;
}

// Task 17 "Daily" (standalone, its files at `directory`), alone in a fresh
// MemoryTaskDatabase that is installed; MemoryTaskDatabase::remove() ends it.
inline DataObjects::TaskDataObject useMemorySynchTask(const std::string& directory) {
  MemoryTaskDatabase::clear();
  MemoryTaskDatabase::install();
  DataObjects::TaskDataObject task;
  task.id = 17;
  task.name = "Daily";
  task.guid = "5b0c2b4e-0000-4000-8000-000000000017";
  task.standalone = true;
  task.synchLocation = directory + "\\";
  MemoryTaskDatabase::tasks()[17] = task;
  return task;
}

}  // namespace vault_test
