#pragma once
// RollbackPlan: the restore of one backed-up folder, kept on disk beside its
// backup ("~<name>-<GUID>.rollback" beside "~<name>-<GUID>") from before the
// restore's first change until its last is durable, so that a run cut short
// (killed, power lost) is finished by the next one instead of leaving the
// folder half deleted with nothing that knows what to put back.
//
// The file is ASCII text, one "name=value" per line after a first line
// "Vault folder restore plan 1": source, backup (Windows paths), owner,
// group, mode (the source folder's own, octal mode), made (the backup
// folder as made: "<device>:<inode>:<its path without links>", which the
// restore proves before it obeys the plan; plans of older builds lack it)
// and step ("clean": the source is being emptied; "move": the backup is
// being moved into it).

#include <optional>
#include <string>
#include <vector>

#include "installer/backup_proof.h"

namespace Corvell {

// A folder's own owner, group and mode: the backup that replaces it is
// owner-only, and gets these back once in place.
struct FolderFacts {
  bool known = false;
  long owner = -1;
  long group = -1;
  unsigned mode = 0;
};

// The facts of the folder at a Windows path; unknown when it is not there.
FolderFacts folderFactsOf(const std::string& folder);
// Gives the folder at `folder` (never through a link) the facts, where
// known; the owner only where this process may give it; where `expected`
// is given, only to that folder (else std::runtime_error, nothing
// changed). Raises std::system_error.
void applyFolderFacts(const std::string& folder, const FolderFacts& facts, const platform::FileId* expected = nullptr);
// The same for the folder open at `fd`, named `folder` in a failure.
void applyFolderFacts(int fd, const std::string& folder, const FolderFacts& facts,
                      const platform::FileId* expected = nullptr);

struct RollbackPlan {
  enum class Step { Clean, Move };

  std::string source;  // the live folder (Windows path, no trailing "\")
  std::string backup;  // its backup beside it
  FolderFacts facts;   // of the source, as it was backed up
  MadeFolder made;     // the backup folder as made; unknown in an older build's plan
  Step step = Step::Clean;

  // Where the plan of `backup` is kept: backup + ".rollback".
  static std::string pathFor(const std::string& backup);

  // The file's text; raises std::runtime_error for a path holding a line end.
  std::string text() const;
  // Replaces the plan's file durably (owner-only). Raises std::system_error.
  void save() const;
  // Removes the plan's file durably; a missing file is fine.
  void remove() const;
  // The same in the folder open at `folder`, which holds the backup: its
  // path may lead elsewhere meanwhile.
  void save(int folder) const;
  void remove(int folder) const;
  // The plan kept at `path`, or none when there is no file. A file that
  // cannot be read, does not parse, names another backup than its own, or
  // is not this account's own and closed to others raises
  // std::runtime_error: it is never taken as "nothing to do".
  static std::optional<RollbackPlan> load(const std::string& path);
  // The plan in `text`, read from `path`; raises as load does.
  static RollbackPlan parse(const std::string& text, const std::string& path);
  // The plans of restores of `source` kept in its parent folder.
  static std::vector<std::string> pathsBeside(const std::string& source);
};

}  // namespace Corvell
