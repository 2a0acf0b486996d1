/*
 * Simulates a power cut and failing or odd file systems for tests, all from process-wide state
 * behind one mutex. The hooks in detail run around file calls: refusal() decides whether a call
 * fails, the before hooks save what is about to be lost, and the after hooks record name changes
 * or mark them durable. cut() then replays that record backwards and restores flushed contents.
 * Apart from recording, failure counters, aimed failures, clock offsets and modes can each be set
 * alone. Order matters: a before hook has to run ahead of its system call, because afterwards the
 * old content or file may be gone.
 */
#include "platform/power_loss.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace platform {
namespace power_loss {
namespace {

// Identifies a file by device and inode, so that a record still matches after the file is renamed
// or reached by another path. The ordering lets it serve as a key in maps and sets.
struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct TrackedFile {
  std::string stash;   // a hard link that keeps the file reachable whatever its names do
  std::string synced;  // its content at its last flush
};

// One change to a name, kept in the order made. It counts as durable once `folders` is empty; a
// rename between two folders starts with both and needs both flushed.
struct NameChange {
  enum Kind { Create, Rename, Unlink } kind = Create;
  std::string from;  // Rename: the old name
  std::string to;    // the name made (Create, Rename) or removed (Unlink)
  FileKey file{};
  bool replaced = false;  // Rename over an existing file
  FileKey replaced_file{};
  std::set<FileKey> folders;  // not yet flushed
};

// A countdown of injected failures. A negative `count` is never used up, so it fails every call
// once `after` has run out.
struct Failures {
  int err = 0;
  int count = 0;
  int after = 0;  // calls that pass before the first failure
  // With err EIO, count 2 and after 1, successive calls return 0, EIO, EIO, then 0 again, since
  // count has reached 0.
  int take() {
    if (count == 0) return 0;
    if (after > 0) {
      --after;
      return 0;
    }
    if (count > 0) --count;
    return err;
  }
};

// Atomic so that detail::on() can be asked without taking the mutex. The state it sums up is
// guarded by g_mutex.
std::atomic<bool> g_on{false};
std::mutex g_mutex;
bool g_recording = false;
int g_steps_left = -1;  // changing calls until the power goes out; -1 never
int g_steps_taken = 0;
std::string g_stash_dir;
std::string g_root;                         // the machine's root, as the kernel spells it
std::map<dev_t, std::string> g_stash_dirs;  // a stash folder on each file system followed
unsigned g_next_stash = 0;
std::map<FileKey, TrackedFile> g_files;
std::vector<NameChange> g_changes;
Failures g_file_syncs, g_folder_syncs, g_reads, g_writes, g_listings;
FileKey g_bad_file{};  // whose reads fail with g_bad_file_err
int g_bad_file_err = 0;
FileKey g_unseen_file{};  // whose looks fail with g_unseen_file_err
int g_unseen_file_err = 0;
FileKey g_unlisted_folder{};  // whose listings fail with g_unlisted_folder_err
int g_unlisted_folder_err = 0;
std::int64_t g_stamp_granularity = 0;  // ns; 0: the kernel's stamps
std::int64_t g_stamp_offset = 0;       // ns
bool g_fuse = false;
bool g_fat = false;
bool g_kernel_stamps_writes = false;
std::set<FileKey> g_kernel_stamped;  // last changed by a data write, with g_kernel_stamps_writes
bool g_change_follows_modified = false;
// The layer's clock: how far it runs from the kernel's, and the offset each
// file changed since it moved was stamped with.
std::int64_t g_clock_offset = 0;  // ns
bool g_clock_moved = false;
std::map<FileKey, std::int64_t> g_clock_stamps;
std::atomic<unsigned> g_clock_settings{0};
bool g_no_exclusive_names = false;

// FUSE_SUPER_MAGIC and MSDOS_SUPER_MAGIC (linux/magic.h).
constexpr long kFuseType = 0x65735546;
constexpr long kFatType = 0x4D44;

// Recomputes the flag from the whole state. Call it with g_mutex held after changing anything it
// reads, or the hooks may stay unused while a mode is set. Relaxed order is enough because the
// state itself is read under the mutex.
void update_on() {
  g_on.store(g_recording || g_file_syncs.count || g_folder_syncs.count || g_reads.count || g_writes.count ||
                 g_listings.count || g_bad_file_err != 0 || g_unseen_file_err != 0 || g_unlisted_folder_err != 0 ||
                 g_stamp_granularity != 0 || g_stamp_offset != 0 || g_fuse || g_fat || g_kernel_stamps_writes ||
                 g_change_follows_modified || g_clock_moved || g_no_exclusive_names,
             std::memory_order_relaxed);
}

// Without `follow` a symbolic link is identified as itself, not as its target. On failure `key` is
// left as it was.
bool key_of_path(const std::string& path, FileKey& key, bool follow = false) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  key = FileKey{st.st_dev, st.st_ino};
  return true;
}

// Works on the text alone: "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string parent_of(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows links, because a flush reports the real folder's key and the two must match. A folder
// that cannot be looked up gives a zeroed key.
FileKey folder_of(const std::string& path) {
  FileKey key{};
  key_of_path(parent_of(path), key, true);
  return key;
}

// The file `key` changed now: stamped by the layer's clock once it moved,
// and by the kernel's (`written`, with g_kernel_stamps_writes) or the
// server's.
void clock_stamp(const FileKey& key, bool written = false) {
  // Keeps the offset in force at the time of the change, so moving the clock later leaves this
  // file's stamps alone.
  if (g_clock_moved) g_clock_stamps[key] = g_clock_offset;
  if (written && g_kernel_stamps_writes) {
    g_kernel_stamped.insert(key);
  } else {
    g_kernel_stamped.erase(key);
  }
}

void clock_stamp_fd(int fd, bool written = false) {
  struct stat st;
  // Skips the fstat when there is nothing to note. A non-empty g_kernel_stamped still counts,
  // since a change of another sort must take the file out of it.
  if ((g_clock_moved || g_kernel_stamps_writes || !g_kernel_stamped.empty()) && ::fstat(fd, &st) == 0) {
    clock_stamp(FileKey{st.st_dev, st.st_ino}, written);
  }
}

// Uses the system calls directly, so injected read failures do not apply here and no hook tries to
// take the mutex again. A file that cannot be opened reads as empty.
std::string read_whole(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char block[65536];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// A stash folder on the file system `dev` that holds `fd`, made on first
// use at the top of that file system when it lies below the machine's root
// (a test's own mount); empty when there is none, and the file is not
// followed. A hard link cannot leave its file system.
std::string stash_dir_for(dev_t dev, int fd) {
  const auto known = g_stash_dirs.find(dev);
  if (known != g_stash_dirs.end()) return known->second;
  char target[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
  if (n <= 0 || g_root.empty()) return std::string();
  // readlink does not end its result with a zero byte, so the length it returned sets the string's
  // end.
  std::string top(target, static_cast<std::size_t>(n));
  // Climbs while the parent is still on `dev`. For /r/second/data/f on a disk mounted at
  // /r/second, it passes /r/second/data, reaches /r/second, and stops at /r, which is on another
  // device.
  for (std::string up = parent_of(top);; up = parent_of(up)) {
    struct stat st;
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    top = up;
    if (up == "/") break;
  }
  // Comparing with the slash included keeps a root /r from matching /rx. The root itself does not
  // match either; start() has already entered the stash folder for its file system.
  if (top.compare(0, g_root.size() + 1, g_root + "/") != 0) return std::string();
  const std::string dir = top + "/.power-loss-" + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  g_stash_dirs[dev] = dir;
  return dir;
}

// Starts following a regular file open as `fd`; what it holds now counts as flushed.
void track_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  FileKey key{st.st_dev, st.st_ino};
  // A file already followed keeps its recorded content. Reading it again here would make unflushed
  // writes count as flushed.
  if (g_files.count(key)) return;
  const std::string stash_dir = stash_dir_for(st.st_dev, fd);
  if (stash_dir.empty()) return;
  TrackedFile file;
  file.stash = stash_dir + "/" + std::to_string(g_next_stash++);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Linking through /proc/self/fd reaches the open file itself, even if its name has changed
  // meanwhile. If the link cannot be made, the file is not followed.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.stash.c_str(), AT_SYMLINK_FOLLOW) != 0) return;
  // Reads through the stash rather than `fd`, which may be open for writing only and whose
  // position must not move.
  file.synced = read_whole(file.stash);
  g_files[key] = file;
}

void track_path(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOCTTY from taking a
  // terminal. track_fd then turns away whatever is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  track_fd(fd);
  ::close(fd);
}

bool refers_to(const std::string& path, const FileKey& key) {
  FileKey now;
  return key_of_path(path, now) && now == key;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes only the extra links, so files that still have another name live on. Files left without
// one are freed once nobody holds them open.
void clear_stash() {
  for (const auto& stash : g_stash_dirs) {
    if (DIR* d = ::opendir(stash.second.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ::unlink((stash.second + "/" + e->d_name).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(stash.second.c_str());
  }
  g_stash_dirs.clear();
}

// Forgets the record without undoing anything. The caller holds g_mutex and calls update_on()
// afterwards. g_steps_taken is kept, so steps_taken() still answers after a cut.
void stop_recording() {
  g_steps_left = -1;
  g_files.clear();
  g_changes.clear();
  clear_stash();
  g_recording = false;
}

}  // namespace

void start(int steps) {
  std::lock_guard<std::mutex> lock(g_mutex);
  stop_recording();
  g_steps_left = steps;
  g_steps_taken = 0;
  g_stash_dir = vault_root() + "/.power-loss";
  ::mkdir(g_stash_dir.c_str(), 0700);
  struct stat st;
  // Enters the root's own file system up front, so that stash_dir_for climbs only for other ones.
  if (::stat(g_stash_dir.c_str(), &st) == 0) g_stash_dirs[st.st_dev] = g_stash_dir;
  // The targets of /proc/self/fd are resolved paths, so the root must be resolved too for their
  // prefixes to compare. If that fails, g_root is empty and files on other file systems are not
  // followed.
  char* root = ::realpath(vault_root().c_str(), nullptr);
  g_root = root ? root : "";
  std::free(root);
  g_recording = true;
  update_on();
}

void cut() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_recording) return;
  // Newest first, so each step finds the names as its change left them. Suppose temp was made and
  // then renamed over target, with neither durable: the file moves back to temp, the old one is
  // linked at target again, and then temp is removed.
  for (auto it = g_changes.rbegin(); it != g_changes.rend(); ++it) {
    const NameChange& c = *it;
    if (c.folders.empty()) continue;  // made durable
    switch (c.kind) {
      case NameChange::Create:
        // Removes the name only if it still leads to the file that was made; another file may have
        // taken it since.
        if (refers_to(c.to, c.file)) ::unlink(c.to.c_str());
        break;
      case NameChange::Rename:
        // rename would replace whatever holds the old name, so the file moves back only when that
        // name is free.
        if (refers_to(c.to, c.file) && !exists(c.from)) ::rename(c.to.c_str(), c.from.c_str());
        // Comes after the move back, which is what frees the name. The replaced file still exists
        // because its stash link held it.
        if (c.replaced && !exists(c.to) && g_files.count(c.replaced_file)) {
          ::link(g_files[c.replaced_file].stash.c_str(), c.to.c_str());
        }
        break;
      case NameChange::Unlink:
        if (!exists(c.to) && g_files.count(c.file)) ::link(g_files[c.file].stash.c_str(), c.to.c_str());
        break;
    }
  }
  // Contents are restored after the names and through the stash links, so the same inode is
  // rewritten whichever names lead to it. stop_recording() must wait until this is done, because
  // it removes those links.
  for (const auto& entry : g_files) {
    int fd = ::open(entry.second.stash.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string& s = entry.second.synced;
    for (std::size_t done = 0; done < s.size();) {
      ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  stop_recording();
  update_on();
}

int steps_taken() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_steps_taken;
}

bool recording() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_recording;
}

namespace {

// Replaces the whole counter, so failures left from an earlier call, and its `after`, do not carry
// over.
void set_failures(Failures& kind, const Failures& failures) {
  std::lock_guard<std::mutex> lock(g_mutex);
  kind = failures;
  update_on();
}

// Aims failures of one kind at the file now at `path` (links followed or
// not); `err` 0 ends them. False when there is no such file.
bool aim(FileKey& file, int& file_err, const std::string& path, bool follow, int err) {
  FileKey key{};
  const bool found = key_of_path(path, key, follow);
  std::lock_guard<std::mutex> lock(g_mutex);
  file = key;
  // A path that is not found also ends the failure aimed earlier, since the error becomes 0 and
  // the key is then not consulted.
  file_err = found ? err : 0;
  update_on();
  return found;
}

void set_mode(bool& mode, bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  mode = on;
  update_on();
}

}  // namespace

void fail_file_syncs(int err, int count) { set_failures(g_file_syncs, Failures{err, count}); }

void fail_folder_syncs(int err, int count) { set_failures(g_folder_syncs, Failures{err, count}); }

void fail_reads(int err, int count) { set_failures(g_reads, Failures{err, count}); }

bool fail_reads_of(const std::string& path, int err) { return aim(g_bad_file, g_bad_file_err, path, true, err); }

// Does not follow links, unlike the aimed reads and listings: on a symbolic link, looks at the
// link itself fail.
bool fail_looks_of(const std::string& path, int err) { return aim(g_unseen_file, g_unseen_file_err, path, false, err); }

void fail_writes(int err, int count) { set_failures(g_writes, Failures{err, count}); }

void fail_listings(int err, int count) { set_failures(g_listings, Failures{err, count}); }

bool fail_listings_of(const std::string& path, int err) {
  return aim(g_unlisted_folder, g_unlisted_folder_err, path, true, err);
}

void fail_file_syncs_after(int after, int err, int count) { set_failures(g_file_syncs, Failures{err, count, after}); }

void fail_folder_syncs_after(int after, int err, int count) {
  set_failures(g_folder_syncs, Failures{err, count, after});
}

void fail_writes_after(int after, int err, int count) { set_failures(g_writes, Failures{err, count, after}); }

void fail_listings_after(int after, int err, int count) { set_failures(g_listings, Failures{err, count, after}); }

void stamp_change_times(std::int64_t granularity_ns, std::int64_t offset_ns) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stamp_granularity = granularity_ns;
  g_stamp_offset = offset_ns;
  update_on();
}

void act_as_fuse(bool on) { set_mode(g_fuse, on); }

void kernel_stamps_writes(bool on) { set_mode(g_kernel_stamps_writes, on); }

void change_times_follow_modified(bool on) { set_mode(g_change_follows_modified, on); }

void act_as_fat(bool on) { set_mode(g_fat, on); }

// Offsets add up: 3 s back and then pass_time of 4 s leaves later changes stamped 1 s ahead of the
// kernel. Only this call raises g_clock_settings.
void set_clock_back(std::int64_t ns) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_clock_offset -= ns;
  g_clock_moved = true;
  ++g_clock_settings;
  update_on();
}

void pass_time(std::int64_t ns) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_clock_offset += ns;
  g_clock_moved = true;
  update_on();
}

void refuse_exclusive_names(bool on) { set_mode(g_no_exclusive_names, on); }

// The aimed keys are left in place, because an error of 0 already disables them.
void reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_no_exclusive_names = false;
  stop_recording();
  g_file_syncs = g_folder_syncs = g_reads = g_writes = g_listings = Failures{};
  g_bad_file_err = g_unseen_file_err = g_unlisted_folder_err = 0;
  g_stamp_granularity = g_stamp_offset = 0;
  g_fuse = g_fat = false;
  g_kernel_stamps_writes = g_change_follows_modified = false;
  g_kernel_stamped.clear();
  g_clock_offset = 0;
  g_clock_moved = false;
  g_clock_stamps.clear();
  update_on();
}

namespace detail {

bool on() { return g_on.load(std::memory_order_relaxed); }

// Reads and listings neither count as steps nor fail when the power is out. For the other calls
// the power comes first, so a call refused for it uses up no injected failure.
int refusal(Call call, int fd) {
  bool folder = false;
  struct stat st;
  // Files and folders have separate flush counters, so the kind of `fd` must be known before one
  // is chosen.
  if (call == Call::Sync) folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  std::lock_guard<std::mutex> lock(g_mutex);
  int err = 0;
  if (call == Call::List) {
    // The general counter is taken before the aimed failure is considered, so calls on the aimed
    // folder also run down `after` and `count`.
    err = g_listings.take();
    if (err == 0 && g_unlisted_folder_err != 0 && ::fstat(fd, &st) == 0 &&
        FileKey{st.st_dev, st.st_ino} == g_unlisted_folder) {
      err = g_unlisted_folder_err;
    }
  } else if (call == Call::Read) {
    err = g_reads.take();
    if (err == 0 && g_bad_file_err != 0 && ::fstat(fd, &st) == 0 && FileKey{st.st_dev, st.st_ino} == g_bad_file) {
      err = g_bad_file_err;
    }
  } else if (g_recording && g_steps_left == 0) {
    err = EIO;  // the power is out
  } else {
    err = call == Call::Sync    ? (folder ? g_folder_syncs : g_file_syncs).take()
          : call == Call::Write ? g_writes.take()
                                : 0;
    // Only calls let through are counted. After start(2), two calls take g_steps_left from 2 to 1
    // to 0; the third gets EIO and g_steps_taken stays 2.
    if (g_recording && err == 0) {
      ++g_steps_taken;
      if (g_steps_left > 0) --g_steps_left;
    }
  }
  // take() may have used up the last failure, in which case the layer can switch itself off here.
  update_on();
  return err;
}

unsigned clock_settings() { return g_clock_settings.load(); }

void before_open(const char* path, int flags, bool* existed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *existed = exists(path);
  // `existed` is filled in before this test because after_open also uses it for clock stamps, with
  // or without a recording.
  if (!g_recording) return;
  // O_TRUNC changes the content at once; remember it as it was.
  if (*existed && (flags & (O_TRUNC | O_WRONLY | O_RDWR))) track_path(path);
}

void after_open(const char* path, int flags, int fd, bool existed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Opening an existing file without O_TRUNC changes nothing, so it gets no new stamp even with
  // O_CREAT.
  if (fd >= 0 && (flags & (O_CREAT | O_TRUNC)) && (!existed || (flags & O_TRUNC))) clock_stamp_fd(fd);
  if (!g_recording || fd < 0 || !(flags & O_CREAT) || existed) return;
  // A file just made is followed while still empty. If its name becomes durable but its data is
  // never flushed, cut() leaves an empty file.
  track_fd(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  NameChange c;
  c.kind = NameChange::Create;
  c.to = path;
  c.file = FileKey{st.st_dev, st.st_ino};
  c.folders.insert(folder_of(path));
  g_changes.push_back(c);
}

// Has to run before the write: track_fd takes what the file holds at that moment as its flushed
// content.
void before_data_change(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  clock_stamp_fd(fd, true);
  if (g_recording) track_fd(fd);
}

void after_sync(int fd, bool whole) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  const FileKey key{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_recording) return;
  if (S_ISDIR(st.st_mode)) {
    if (g_fuse) return;  // answered, and nothing reaches the disk
    // Takes this folder out of every pending change. A rename across two folders stays pending
    // until the other is flushed as well.
    for (NameChange& c : g_changes) c.folders.erase(key);
    return;
  }
  auto it = g_files.find(key);
  if (it != g_files.end()) it->second.synced = read_whole(it->second.stash);
  if (!g_fuse || !whole) return;
  // The server's own flush of the file commits its making and renames.
  for (NameChange& c : g_changes) {
    // Unlinks are left pending, as flushing a file says nothing about a name it has lost. While
    // g_fuse is on no flush settles them, so cut() brings those names back.
    if (c.kind != NameChange::Unlink && c.file == key) c.folders.clear();
  }
}

void after_sync_all(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_recording || g_fuse) return;
  for (NameChange& c : g_changes) {
    for (auto it = c.folders.begin(); it != c.folders.end();) {
      // erase returns the next element, which keeps the loop valid while entries are removed.
      it = it->dev == st.st_dev ? c.folders.erase(it) : std::next(it);
    }
  }
  for (auto& entry : g_files) {
    if (entry.first.dev == st.st_dev) entry.second.synced = read_whole(entry.second.stash);
  }
}

int after_stat(struct stat* st) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const FileKey key{st->st_dev, st->st_ino};
  if (g_unseen_file_err != 0 && key == g_unseen_file) return g_unseen_file_err;
  // Done before the shifts below, so both times receive the same adjustment and stay equal.
  if (g_change_follows_modified || g_fat) st->st_ctim = st->st_mtim;
  const auto clock = g_clock_stamps.find(key);
  const std::int64_t shift = clock == g_clock_stamps.end() ? 0 : clock->second;
  // The kernel's writeback cache stamped its last write, not the server.
  const std::int64_t offset = g_kernel_stamped.count(key) != 0 ? 0 : g_stamp_offset;
  if (g_stamp_granularity == 0 && offset == 0 && shift == 0) return 0;
  for (timespec* time : {&st->st_ctim, &st->st_mtim}) {
    constexpr std::int64_t kSecond = 1000000000;
    // The clock shift and server offset are added before rounding. A stamp of 100.7 s with an
    // offset of -10 s and a granularity of 1 s becomes 90.7 s, then 90 s.
    std::int64_t at = static_cast<std::int64_t>(time->tv_sec) * kSecond + time->tv_nsec + shift + offset;
    if (g_stamp_granularity > 0) at -= at % g_stamp_granularity;
    time->tv_sec = static_cast<time_t>(at / kSecond);
    time->tv_nsec = static_cast<long>(at % kSecond);
  }
  return 0;
}

long file_system_type(long type) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // If both modes are on, FUSE wins.
  return g_fuse ? kFuseType : g_fat ? kFatType : type;
}

bool exclusive_names_refused() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_no_exclusive_names;
}

// What a name held just before this thread renamed over it or removed it.
thread_local bool t_held = false;
// Meaningful only while t_held is true. Kept per thread because the mutex is released between the
// before and after hooks, and another thread's rename may run in that gap.
thread_local FileKey t_held_file;

void before_rename(const char*, const char* to) {
  std::lock_guard<std::mutex> lock(g_mutex);
  t_held = false;
  if (!g_recording) return;
  if (exists(to)) {
    // The file about to be replaced needs its stash link now; the rename may remove its last name.
    track_path(to);
    t_held = key_of_path(to, t_held_file);
  }
}

void after_rename(const char* from, const char* to) {
  std::lock_guard<std::mutex> lock(g_mutex);
  FileKey renamed{};
  // Stamped even when not recording, since the layer's clock works on its own.
  if (key_of_path(to, renamed)) clock_stamp(renamed);
  if (!g_recording) return;
  NameChange c;
  c.kind = NameChange::Rename;
  c.from = from;
  c.to = to;
  if (!key_of_path(to, c.file)) return;
  // Renaming onto another hard link of the same file replaces nothing, so equal keys do not count
  // as a replacement.
  c.replaced = t_held && !(t_held_file == c.file);
  c.replaced_file = t_held_file;
  // For a rename within one folder the set holds a single key, and one flush settles it.
  c.folders.insert(folder_of(from));
  c.folders.insert(folder_of(to));
  g_changes.push_back(c);
}

void before_unlink(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  t_held = false;
  if (!g_recording) return;
  track_path(path);
  t_held = key_of_path(path, t_held_file);
}

void after_unlink(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // With nothing held under the name beforehand, there is nothing for cut() to bring back.
  if (!g_recording || !t_held) return;
  NameChange c;
  c.kind = NameChange::Unlink;
  c.to = path;
  c.file = t_held_file;
  c.folders.insert(folder_of(path));
  g_changes.push_back(c);
}

}  // namespace detail
}  // namespace power_loss
}  // namespace platform
