#pragma once
// Moves and deletions put off until the next start of the machine: the
// registry's "PendingFileRenameOperations" (HKLM
// "SYSTEM\CurrentControlSet\Control\Session Manager"), a multi-string of
// pairs, source then target, each "\??\" + a Windows path; an empty target
// deletes the source, a target starting "!" replaces what is there.
// MoveFileExA with MOVEFILE_DELAY_UNTIL_REBOOT appends to it; the program
// vault_pending_renames replays it before the vault's services start.
// Root replays only what root alone could have recorded: where the store
// gives root no place that only root may change (a $VAULT_ROOT the vault's
// group may write), root keeps its own entries in a folder of its own,
// $VAULT_ROOT/pending-renames (root's, 0700).

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

extern const char* const kSessionManagerKey;
extern const char* const kPendingRenamesValue;  // "PendingFileRenameOperations"

struct PendingRename {
  std::string from;      // a Windows path, without "\??\"
  std::string to;        // empty: delete `from`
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

// Appends one entry under the lock of its list, so that no concurrent
// scheduler loses one: to the value, or for root, where the value's file
// (or the store, before there is one) is not root's alone, to root's own
// list. False with the last error set.
bool schedule_pending_rename(const std::string& from, const std::string& to, bool replace);
// The entries now recorded: the value's, then (for root) root's own list's;
// empty where there are none.
std::vector<PendingRename> pending_renames();

struct ReplayResult {
  int done = 0;    // entries carried out (or found done already)
  int failed = 0;  // entries not carried out: dropped, as at a restart, or kept (see below)
  int unread = 0;  // lists not read: the store or root's list that could not be opened, or refused
  std::vector<std::string> failures;
};
// Carries out the entries in order, each made durable before it is struck
// from the value, so a replay cut short and run again finishes the rest; an
// entry whose source is gone and whose target is there counts as done. Only
// absolute Windows paths are acted on. An entry whose names cannot be
// looked at (a FUSE or network server gone) is kept for the next replay,
// and so is each later entry naming one of its paths, in their order.
// Root takes the value's entries only where the value's file and every
// folder above it are root's and written by no other account (as a class's
// registration is judged); otherwise they are not carried out and the
// value is left, a failure naming its file and who may write it. A list
// that cannot be opened fails the replay with its reason (`unread`).
ReplayResult replay_pending_renames();

}  // namespace platform
