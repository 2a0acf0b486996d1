#pragma once
// What a writer changed beside its working copies during a task
// transaction. An engine appends blocks in place to a pool file, or writes
// a new pool file beside its index, and commits only the index's working
// copy: the set that the commit then vouches for names safesets held in
// those files, so they are flushed with the copies before the log, and only
// they, for a flush of the whole file system would wait for all that
// anyone has written there.

#include <ctime>
#include <set>
#include <string>

class FileFlushes;

namespace Pool {

// The time now on the clock that file systems stamp changes with (the
// coarse wall clock): a file changed later bears a change time at or after
// it.
timespec changeClockNow();

// Notes in `flushes` each regular file directly in the folder `folder` (a
// Windows path) whose change time is at or after `since`, one look at each
// entry (links and what lies below are not followed), but those `passOver`
// names (POSIX paths, as to_posix_path gives them). A folder outside the
// local file systems is passed over; one that cannot be listed raises
// std::runtime_error.
void addFilesChangedSince(FileFlushes& flushes, const std::string& folder, const timespec& since,
                          const std::set<std::string>& passOver);

}  // namespace Pool
