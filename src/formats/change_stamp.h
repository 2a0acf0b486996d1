#pragma once
// ChangeStamp: a moment in the stamps of one file system, read as the
// change and modification times of a marker file made there for that
// moment. A file's times compared with them come from the same clock at
// the same granularity, whatever the kernel's clock reads (a FUSE or
// network server stamps by its own) and however coarse (whole seconds on
// ext4 with 128-byte inodes, 2 s on FAT): a file changed after the marker
// was made bears stamps at or after the marker's, the same stamp when in
// the same tick. Only a setting of that clock in between breaks this (see
// platform::ClockWatch).

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// Whether `time` is at or after `since`.
bool stampNotBefore(const timespec& time, const timespec& since);

struct ChangeStamp {
  std::uint64_t device = 0;  // the file system's (st_dev)
  timespec changed{};
  timespec modified{};
  // The file system's change times follow the modification time (exFAT
  // through FUSE; bindfs --ctime-from-mtime), or whether they do could not
  // be told: a writer that keeps a copied file's old times hides it, and
  // stamps say nothing of a change there.
  bool changeFollowsModified = false;

  // Makes the marker `name` (which must not exist) in the folder
  // `directory` (a Windows path), reads its stamps through the file seam
  // and removes it again: none when it cannot be made or read (the folder
  // missing or another provider's, the name taken), with nothing left. A
  // removal that fails is logged; the marker then stays for the sweep of
  // leftovers of its maker. Its modification time is set back before it
  // goes: a change time that goes back with it follows it.
  static std::optional<ChangeStamp> take(const std::string& directory, const std::string& name);

  // Whether the file seen as `seen` on the same file system may have
  // changed at or after this moment.
  bool mayHaveChangedSince(const struct stat& seen) const;
};
