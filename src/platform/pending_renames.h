#pragma once
// Moves and deletions put off until the next start of the machine: the
// registry's "PendingFileRenameOperations" (HKLM
// "SYSTEM\CurrentControlSet\Control\Session Manager"), a multi-string of
// pairs, source then target, each "\??\" + a Windows path; an empty target
// deletes the source, a target starting "!" replaces what is there.
// MoveFileExA with MOVEFILE_DELAY_UNTIL_REBOOT appends to it; the program
// vault_pending_renames replays it before the vault's services start.

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

extern const char* const kSessionManagerKey;
extern const char* const kPendingRenamesValue;  // "PendingFileRenameOperations"

struct PendingRename {
  std::string from;     // a Windows path, without "\??\"
  std::string to;       // empty: delete `from`
  bool replace = false;  // the target had "!"
  bool operator==(const PendingRename& other) const {
    return from == other.from && to == other.to && replace == other.replace;
  }
};

// The pairs of the value's bytes, as others may have written them: a last
// string without its zero counts, an odd last string is dropped.
std::vector<PendingRename> parse_pending_renames(const unsigned char* data, std::size_t size);
// The value's bytes for `entries`, ended by the list's empty string.
std::string format_pending_renames(const std::vector<PendingRename>& entries);

// Appends one entry under the machine-wide lock of the value, so that no
// concurrent scheduler loses one. False with the last error set.
bool schedule_pending_rename(const std::string& from, const std::string& to, bool replace);
// The entries now recorded (empty when there is no value).
std::vector<PendingRename> pending_renames();

struct ReplayResult {
  int done = 0;    // entries carried out (or found done already)
  int failed = 0;  // entries not carried out: dropped, as at a restart, or kept (see below)
  std::vector<std::string> failures;
};
// Carries out the entries in order, each made durable before it is struck
// from the value, so a replay cut short and run again finishes the rest; an
// entry whose source is gone and whose target is there counts as done. Only
// absolute Windows paths are acted on. An entry whose names cannot be
// looked at (a FUSE or network server gone) is kept for the next replay,
// and so is each later entry naming one of its paths, in their order.
ReplayResult replay_pending_renames();

}  // namespace platform
