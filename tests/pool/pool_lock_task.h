#pragma once
// The task whose lock table the lock manager's process tests and their
// helper program share: its synchronisation files under C:\sync (for the
// file table).

#include "database/task_data_object.h"

namespace pool_lock_test {

inline DataObjects::TaskDataObject task() {
  DataObjects::TaskDataObject record;
  record.id = 71;
  record.name = "Shared S";
  record.guid = "{7A0C1B2D-3E4F-4051-8627-38495A6B7C8D}";
  record.synchLocation = "C:\\sync";
  record.standalone = true;
  return record;
}

}  // namespace pool_lock_test
