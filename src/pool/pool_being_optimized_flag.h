#pragma once
// Pool::Locking::PoolBeingOptimizedFlag: a per-task flag that one holder at
// a time owns, across processes, marking that the task's pool is being
// optimised. The auto-reset event "Global\TaskBeingOptimized_<guid>" is
// signalled while the flag is free. The holder (process and its start) is
// recorded beside it in "Global\TaskBeingOptimizedHolder_<guid>", under a
// robust mutex, so a flag whose holder was killed counts as free.
//
// A copy owns a handle of its own and takes the held mark over from its
// source, which gives it up: the flag is freed once, by the last owner.
// One thread uses an object; set and the destructor never raise.

#include "database/task_data_object.h"
#include "platform/win_types.h"
#include "pool/holder_table.h"

namespace Pool {
namespace Locking {

class PoolBeingOptimizedFlag {
 public:
  // Creates or opens the task's event (an existing one keeps its state).
  // Raises std::exception "Could not create a task mutex for optimizer".
  explicit PoolBeingOptimizedFlag(const DataObjects::TaskDataObject& task);
  ~PoolBeingOptimizedFlag();
  PoolBeingOptimizedFlag(const PoolBeingOptimizedFlag& other);
  PoolBeingOptimizedFlag& operator=(const PoolBeingOptimizedFlag& other);

  // Takes the flag when it is free (or its holder has ended): true. False,
  // holding nothing, while another holder owns it. True again on an object
  // that holds it.
  bool set();

 private:
  void openHolder();
  void takeOver(const PoolBeingOptimizedFlag& other);
  void release();

  HANDLE event_ = nullptr;
  DataObjects::TaskDataObject task_;
  // Given up by a source that is copied (the copy takes it over).
  mutable bool held_ = false;
  HolderTable holder_;
};

}  // namespace Locking
}  // namespace Pool
