#pragma once
// Test layer behind platform/file_io.h: a machine that loses its power, and
// flushes or reads that fail.
//
// Between start() and cut(), every change made through the seam in this
// process is recorded: per file, its content at its last successful flush,
// and each create, rename and delete until the folder holding it is flushed.
// cut() throws away exactly what was not durable: renames, creates and
// deletes not followed by a flush of their folder are undone (newest first),
// then every file is cut back to its last flushed content. What was on disk
// at start() counts as flushed. The test then reopens the store and looks.
//
// Each file system is its own disk: a flush of one (sync_file_system) makes
// durable what lies on it alone. Files on a file system mounted below the
// machine's root (a test's own) are followed as those beside the root are;
// files of other file systems are not seen.
//
// Directories made or removed while recording are taken as durable. Files
// written through mappings or streams outside the seam are not seen.
//
// It can also act as file systems other than the test's own do: stamp
// change times coarsely or by another clock, and answer flushes of whole
// file systems and of folders without carrying anything to the disk, as
// FUSE does.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace platform {
namespace power_loss {

// With `steps` >= 0 the power goes out after that many calls that change or
// flush a file or name: every later one fails with EIO and changes nothing.
void start(int steps = -1);
// How many changing calls were made since start().
int steps_taken();
// Throws the unflushed changes away and stops recording.
void cut();
bool recording();

// The next `count` flushes of files (or of folders) fail with `err`
// (count -1: every one, until cleared with count 0).
void fail_file_syncs(int err, int count = 1);
void fail_folder_syncs(int err, int count = 1);
// The next `count` reads through the seam fail with `err`.
void fail_reads(int err, int count = 1);
// Every read through the seam of the file now at `path` (that file,
// whatever its names become) fails with `err`, as a bad block's reads do,
// until reset() or a call with `err` 0. False when there is no such file.
bool fail_reads_of(const std::string& path, int err);
// Every look through the seam (io::stat_at) at the file now at `path`
// fails with `err`, as a FUSE or network server's answers may (EIO,
// EINTR, ESTALE), until reset() or a call with `err` 0. False when there
// is no such file.
bool fail_looks_of(const std::string& path, int err);
// The next `count` data writes (write, pwrite) fail with `err`.
void fail_writes(int err, int count = 1);
// The next `count` reads of a folder's entries through the seam
// (io::read_entries) fail with `err`, as a FUSE or network server's may.
void fail_listings(int err, int count = 1);
// Every read of the entries of the folder now at `path` through the seam
// fails with `err`, until reset() or a call with `err` 0. False when there
// is no such folder.
bool fail_listings_of(const std::string& path, int err);
// As those, once `after` more calls of the kind have passed: a drive that
// fails from a chosen call on.
void fail_file_syncs_after(int after, int err, int count = -1);
void fail_folder_syncs_after(int after, int err, int count = -1);
void fail_writes_after(int after, int err, int count = -1);
// Reads of folders' entries: a listing cut short after `after` entries.
void fail_listings_after(int after, int err, int count = -1);
// Change and modification times read through the seam (io::stat_at) as a
// file system stamps them whose stamps are `granularity_ns` apart (1 s: ext4
// with 128-byte inodes; 2 s: FAT) and whose clock runs `offset_ns` from the
// kernel's (a network or FUSE server's clock; negative: behind). (0, 0):
// as the kernel stamps them.
void stamp_change_times(std::int64_t granularity_ns, std::int64_t offset_ns = 0);
// With `on`, every file system acts as a FUSE one does (bindfs over ext4):
// its type reads as FUSE's, a flush of the whole file system (syncfs) or
// of a folder is answered and keeps nothing, and only a file's own whole
// flush (fsync) reaches the disk, with its contents and the names that
// lead to it (its making and its renames); its data flush (fdatasync)
// keeps its contents only.
void act_as_fuse(bool on);
// With `on`, the data writes through the seam (write, pwrite, ftruncate)
// are stamped by the kernel's clock whatever stamp_change_times' offset
// says, as the kernel's writeback cache of a FUSE file system stamps them,
// while the server stamps the rest (a making, a rename) by its own clock.
void kernel_stamps_writes(bool on);
// With `on`, change times read as the modification time, as a file system
// that keeps none shows them (exFAT through FUSE; bindfs
// --ctime-from-mtime): a writer that sets a file's modification time back
// sets its change time back too.
void change_times_follow_modified(bool on);
// With `on`, every file system acts as the kernel's FAT and exFAT drivers
// show a file read again from the disk: its type reads as vfat's, and its
// change time as its modification time.
void act_as_fat(bool on);
// The layer's wall clock, set as a machine's is (an NTP step, `date -s`):
// from now on what changes through the seam (a write, a making, a rename)
// is stamped `ns` earlier than the kernel stamps it, and a ClockWatch armed
// before says the clock was set. pass_time: the clock runs on by `ns`
// (later changes stamped that much later), which is no setting. Stamps of
// a file keep the clock of its last change; stamp_change_times applies
// after.
void set_clock_back(std::int64_t ns);
void pass_time(std::int64_t ns);
// With `on`, every file system answers a rename that must not replace its
// target (RENAME_NOREPLACE) with EINVAL and a hard link with EPERM, as
// exFAT through FUSE does.
void refuse_exclusive_names(bool on);
// Ends recording, injected failures, the modes above and the layer's clock
// (its settings stay counted) without cutting anything.
void reset();

}  // namespace power_loss
}  // namespace platform

namespace platform {
namespace power_loss {
namespace detail {

// What the seam calls while the layer is on (recording or failing).
bool on();
// Write: a data write, one kind of Change; List: a read of a folder's entries.
enum class Call { Read, Change, Write, Sync, List };
// An errno to fail this call with (injected, or the power is out), or 0.
int refusal(Call call, int fd);
void before_open(const char* path, int flags, bool* existed);
void after_open(const char* path, int flags, int fd, bool existed);
void before_data_change(int fd);
// After a flush of the file or folder `fd`: whole (fsync) or of its data.
void after_sync(int fd, bool whole);
// After a flush of the whole file system holding `fd`.
void after_sync_all(int fd);
// The times of `st` as the layer stamps them (stamp_change_times), or the
// errno to fail the look with (fail_looks_of), else 0.
int after_stat(struct stat* st);
// How many times the layer's clock was set (set_clock_back) since the
// process began.
unsigned clock_settings();
// The file system type to answer for one of type `type`.
long file_system_type(long type);
// Whether renames without replacing and hard links are refused
// (refuse_exclusive_names).
bool exclusive_names_refused();
void before_rename(const char* from, const char* to);
void after_rename(const char* from, const char* to);
void before_unlink(const char* path);
void after_unlink(const char* path);

}  // namespace detail
}  // namespace power_loss
}  // namespace platform
