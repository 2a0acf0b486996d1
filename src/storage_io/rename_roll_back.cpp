/*
 * Keeps a list that a batch of renames fills with a parked call and, once the move succeeded, a
 * moved call for each step; at the end either run walks it backwards or discardParked clears up
 * after success.
 */
#include "storage_io/rename_roll_back.h"

#include "foundation/os_time.h"
#include "foundation/simple_error.h"
#include "storage_io/file_base.h"
#include "storage_io/file_operation_retry.h"

void RenameRollBack::parked(const std::string& target, const std::string& parked) {
  entries_.push_back(Entry{target, parked, std::string(), {}});
}

void RenameRollBack::moved(const std::function<bool()>& moveBack, const std::string& source) {
  // Needs a parked call first, as it completes the newest entry.
  entries_.back().source = source;
  entries_.back().moveBack = moveBack;
}

bool RenameRollBack::attempt(const std::function<bool()>& move) {
  const std::uint32_t wait = VaultStorageApi::FileSharingViolationRetry("MoveFileEx").getWaitSeconds();
  for (int i = 1; i <= kAttempts; ++i) {
    if (move()) return true;
    // Five tries have four waits between them; after the last one there is nothing to wait for.
    if (i < kAttempts) sys_sleep(static_cast<int>(wait));
  }
  return false;
}

void RenameRollBack::run(const std::exception& cause, const std::function<void(const std::string&)>& trace) {
  std::string left;
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->moveBack && !attempt(entry->moveBack)) {
      // The new data stays at the target; restoring the old one over it would destroy it.
      left += "\n\t" + entry->target + " (new, belongs at " + entry->source + ")";
      if (!entry->parked.empty()) left += "\n\t" + entry->parked + " (old " + entry->target + ")";
      continue;
    }
    // No old target was there, so moving the new file away was the whole undo.
    if (entry->parked.empty()) continue;
    const std::string& parked = entry->parked;
    const std::string& target = entry->target;
    if (attempt([&] { return FileBase::renameFile(parked.c_str(), target.c_str()); })) {
      if (trace) trace("rolled back: " + parked + "\n\tto =>  " + target);
    } else {
      left += "\n\t" + parked + " (old " + target + ")";
    }
  }
  // Raised after the loop, so one stuck file does not keep older entries from being undone.
  if (!left.empty()) throw Error((std::string(cause.what()) + "\nRoll-back incomplete, files left:" + left).c_str());
}

void RenameRollBack::discardParked() {
  for (const Entry& entry : entries_) {
    if (!entry.parked.empty()) FileBase::deleteFile(entry.parked.c_str());
  }
}
