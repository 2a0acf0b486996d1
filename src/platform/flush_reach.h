#pragma once
// FlushReach: what the flushes of a file system are known to carry to its
// disk, and whose clock stamps its change times, by its type (statfs).
// Only a file's own flush reaches the storage on every file system: FUSE
// and network file systems answer a flush of the whole file system or of a
// folder without passing it on, and stamp with a server's clock.

#include <string>

namespace platform {

struct FlushReach {
  // syncfs and a folder's fsync reach the disk (ext4, xfs, btrfs; tmpfs,
  // which a power cut empties whatever was flushed).
  bool wholeFlushes = false;
  // Change times come from this kernel's clock, at the file system's own
  // granularity (whole seconds on ext4 with 128-byte inodes, 2 s on FAT).
  bool ownClock = false;
  // Change times read as the modification time once a file is read again
  // from the disk, which keeps none (FAT, exFAT): a writer that sets a
  // file's modification time back sets them back too.
  bool changeFollowsModified = false;

  // The reach of the file system holding `fd`; a type not known (FUSE,
  // network, one that cannot be asked) reaches only by a file's own flush
  // and stamps with another clock.
  static FlushReach of(int fd);
  // The same for the folder at the POSIX path `folder`.
  static FlushReach ofFolder(const std::string& folder);
};

}  // namespace platform
