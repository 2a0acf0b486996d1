#pragma once
// FileFlushes: files their writers left unflushed, each flushed once
// (its data), then each folder holding their names once, so that what a
// record is about to vouch for is on disk before it, and nothing else that
// shares their file system is waited for. Where a file system carries no
// folder's flush to its disk (FUSE, network: see FlushReach), each file is
// flushed whole instead, which carries its name there too.

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "formats/change_stamp.h"
#include "formats/folder_flushes.h"
#include "platform/flush_reach.h"

// Since when a file counts as changed (FileFlushes::addFilesChangedIn).
struct ChangedSince {
  // The moment on the kernel's clock.
  timespec kernel{};
  // The same moment in the stamps of the file systems where it was read.
  std::vector<ChangeStamp> stamps;
  // Every file counts: the clock was set since the moment (or that cannot
  // be told), so stamps say nothing of it.
  bool everything = false;
};

class FileFlushes {
 public:
  // Notes the file `path` (a Windows path; logical names are translated)
  // and its folder. A file outside the local file systems (another
  // provider's, which keeps its files durable itself) is not noted.
  void add(const std::string& path);
  // Notes the file `path` that its writer flushed and named (a working
  // copy made durable): it is flushed again, whole, only where a folder's
  // flush does not reach the disk, so that its name does.
  void addNamed(const std::string& path);
  // Notes every regular file directly in the folder `directory` (links
  // and what lies below are not followed) and the folder itself: for what
  // one writer put into a folder of its own, as an engine does into the
  // folders it was given. A folder that cannot be read raises.
  void addFilesIn(const std::string& directory);
  // Notes, as addFilesIn does, each regular file directly in `directory`
  // that may have changed since `since` (one look at each entry), but
  // those `passOver` names (POSIX paths, as to_posix_path gives them), and
  // the folder where any was noted: what a writer changed beside its
  // working copies during a transaction. Where `since` holds a stamp of
  // the folder's file system, a file counts whose change or modification
  // time is at or after the stamp's (ChangeStamp: same clock, same
  // granularity), and where that file system may stamp by another clock
  // than the kernel's (FlushReach: FUSE, network), which the kernel's may
  // stamp beside (a FUSE writeback cache stamps the writes), also one
  // whose change or modification time is at or after the kernel's moment
  // less 2 s; elsewhere, on a file system stamping by the kernel's clock,
  // one whose change time is at or after the kernel's moment rounded down
  // to the second, less 2 s (stamps are cut to whole seconds on ext4 with
  // 128-byte inodes, 2 s on FAT); on one stamping by another clock without
  // a stamp, on one whose change times follow the modification time (FAT
  // by its type, others as the stamp saw), and wherever `since` says
  // everything, every file. An entry that cannot be looked at (any error
  // but ENOENT) is noted, so that its flush says what fails; a listing
  // that fails raises.
  void addFilesChangedIn(const std::string& directory, const ChangedSince& since,
                         const std::set<std::string>& passOver);
  // The same for a moment on the kernel's clock alone.
  void addFilesChangedIn(const std::string& directory, const timespec& since, const std::set<std::string>& passOver);
  // Notes the file `path` as add does and, where it lies below one of the
  // folders `roots` (at any depth), each folder between: for a file that a
  // writer placed in folders it may have made below the folder it was
  // given, whose names are then new too.
  void addBelow(const std::string& path, const std::vector<std::string>& roots);
  // Flushes each noted file, then each noted folder, forgetting each that
  // was flushed; a file no longer there is passed over. Raises
  // std::runtime_error naming the first that failed.
  void flush();
  // As flush, for the many files of a rare operation (a join, an export):
  // where one file system holds many of the noted files and its whole
  // flush is known to reach the disk (FlushReach), it is flushed whole
  // (syncfs) in place of a flush per file, waiting for all else written
  // there too; other files are flushed one by one. Raises as flush does,
  // naming the file system's file that failed.
  void flushMany();
  bool empty() const { return files_.empty() && folders_.empty(); }

 private:
  // A folder's POSIX path (with its trailing slash; empty when it maps to
  // none) and the names it held when first asked.
  struct Listing {
    std::string posix;
    std::unordered_set<std::string> names;
  };
  const Listing& listingOf(const std::string& folder);
  // addFilesIn, or with `since` addFilesChangedIn.
  void noteFilesIn(const std::string& directory, const ChangedSince* since, const std::set<std::string>* passOver);
  // Notes the file at `posix` (Windows path `windows`) to flush its data,
  // or with `nameOnly` (addNamed) only where folder flushes do not count.
  void note(const std::string& posix, const std::string& windows, bool nameOnly = false);
  // The reach of the POSIX folder `folder` (no trailing slash), asked once.
  const platform::FlushReach& reachOf(const std::string& folder);

  std::map<std::string, std::string> files_;             // POSIX path (one per file) -> Windows path
  std::set<std::string> nameOnly_;                       // those of files_ noted by addNamed alone
  std::map<std::string, platform::FlushReach> reaches_;  // a POSIX folder -> its file system's reach
  FolderFlushes folders_;
  std::set<std::string> noted_;               // folders addBelow noted, as Windows paths
  std::map<std::string, std::string> roots_;  // a root given to addBelow -> its POSIX path
  std::map<std::string, Listing> listings_;   // a folder of addBelow's files, as a Windows path
};
