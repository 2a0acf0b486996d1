/*
 * Makes the backup folder, records it and its files, and later proves that what is reopened is
 * still the same. makeFolder and recordFile fill the records; reopenFile goes through reopenFolder
 * and hands its descriptor to the caller, who passes it to readRecorded. Reopening compares
 * identity, owner, mode and size, while the digest is compared when the bytes are read, so both
 * steps are needed. The checks look at open descriptors and not at names, so a rename between
 * check and use changes nothing.
 */
#include "installer/backup_proof.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/root_only_path.h"
#include "platform/unique_fd.h"

namespace Corvell {

namespace {

// 1 << 20 is 1,048,576 bytes, read at a time into a heap buffer.
constexpr std::size_t kReadSize = std::size_t(1) << 20;

platform::FileId idOf(const struct stat& st) {
  return platform::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool sameId(const platform::FileId& a, const platform::FileId& b) { return a.device == b.device && a.inode == b.inode; }

std::string modeText(const struct stat& st) {
  // The mask keeps the set-ID and sticky bits too, so the text has at most four octal digits, as
  // in "0644".
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Whether `st` is this account's own, of `mode` and no other bits.
bool ownWithMode(const struct stat& st, mode_t mode) {
  // The whole mode is compared, so 01700 does not pass for 0700.
  return st.st_uid == ::geteuid() && (st.st_mode & 07777) == mode;
}

// What differs from this account's own of its mode, for a refusal.
std::string notOwn(int fd, const struct stat& st) {
  // Called once ownWithMode has failed: if the owner is right, the mode must be what differs.
  if (st.st_uid != ::geteuid()) return "it " + platform::writers_besides_root(fd, st);
  return "its mode is " + modeText(st);
}

// Whether the folder open at `fd` holds no entry.
bool emptyFolder(int fd) {
  platform::FolderListing folder(fd);
  while (const dirent* entry = folder.next()) {
    if (!platform::is_dot_entry(entry->d_name)) return false;
  }
  return folder.error() == 0;  // a listing that failed tells nothing
}

// Lets unique_ptr free the context on each path that raises.
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The SHA-256 digest of what `fd` holds from its start, its bytes handed
// to `sink` as they come; `size` what was read. Raises std::runtime_error.
std::string digestOf(int fd, std::uint64_t& size, const std::function<void(const char*, std::size_t)>& sink) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("the digest could not be started");
  }
  // The descriptor may stand at its end after the writing, so it is wound back; otherwise the
  // digest would cover nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    throw std::runtime_error(std::string("it could not be read: ") + std::strerror(errno));
  std::vector<char> buffer(kReadSize);
  size = 0;
  for (;;) {
    const ssize_t got = platform::io::read(fd, buffer.data(), buffer.size());
    // A read broken off by a signal took no bytes and is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(std::string("it could not be read: ") + std::strerror(errno));
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
      throw std::runtime_error("the digest could not be taken");
    }
    // The sink gets each block before the final digest is known, so its caller has to wait for the
    // comparison before using them.
    if (sink) sink(buffer.data(), static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    throw std::runtime_error("the digest could not be taken");
  // The digest is raw bytes and may hold zeros, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// A refusal of what is at the place of something made: `what` differs,
// and `walk` tells which folder on the way another account could change.
[[noreturn]] void notMade(const std::string& shown, const char* kind, const std::string& what,
                          const platform::RootWalk& walk) {
  std::string text = "'" + shown + "' is not the " + kind + " this installation made: " + what;
  if (!walk.untrusted.empty()) text += "; " + walk.untrusted + ", so another account could have put its own there";
  throw std::runtime_error(text);
}

}  // namespace

// Holds while `fd` stays open and within this process, since "self" is whichever process resolves
// the path.
std::string heldFolder(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int makeFolder(const std::string& posix, MadeFolder& made) {
  // Cleared first, so that after a failure known() is false.
  made = MadeFolder();
  if (::mkdir(posix.c_str(), 0700) != 0) return -1;
  // Opened by its name right after: this account's own, of its mode,
  // empty, it is the one made or as good as it (nobody else may enter it).
  platform::UniqueFd fd(::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // fchmod sets the mode exactly, whatever the umask took away: under umask 0200 mkdir gives 0500,
  // and this makes it 0700. fstat comes after it so that `st` shows the final mode.
  if (fd.get() < 0 || ::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &st) != 0) return -1;
  if (!ownWithMode(st, 0700) || !emptyFolder(fd.get())) {
    errno = EACCES;
    return -1;
  }
  char place[PATH_MAX];
  // The kernel gives the open folder's path with links resolved, which reopenFolder needs because
  // it refuses links on the way. readlink writes no ending zero, so the length is kept.
  const ssize_t length = ::readlink(heldFolder(fd.get()).c_str(), place, sizeof place);
  // A result that fills the buffer may have been cut, so it is refused as too long.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof place || place[0] != '/') {
    errno = length < 0 ? errno : ENAMETOOLONG;
    return -1;
  }
  // The record is filled after the checks have passed; release then hands the descriptor to the
  // caller, who must close it.
  made.place.assign(place, static_cast<std::size_t>(length));
  made.id = idOf(st);
  return fd.release();
}

MadeFile recordFile(const MadeFolder& folder, const std::string& name, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw std::runtime_error("'" + name + "' could not be looked at: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode) || !ownWithMode(st, 0600)) {
    throw std::runtime_error("'" + name + "' is not a file of this account's own of mode 0600");
  }
  MadeFile made;
  made.folder = folder;
  made.name = name;
  made.id = idOf(st);
  made.digest = digestOf(fd, made.size, nullptr);
  // A file that grew or shrank between fstat and the end of the reading would give a size and
  // digest that do not belong together.
  if (made.size != static_cast<std::uint64_t>(st.st_size))
    throw std::runtime_error("'" + name + "' changed as it was read");
  return made;
}

int reopenFolder(const MadeFolder& made, const std::string& shown) {
  platform::RootWalk walk;
  platform::UniqueFd fd(platform::open_from_root(made.place, false, walk, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) {
    // Kept at once, as the calls that build the message may change errno.
    const int error = errno;
    notMade(shown, "backup folder",
            error == ELOOP    ? "a link lies on its way"
            : error == ENOENT ? "it is not there"
                              : std::string("it could not be opened: ") + std::strerror(error),
            walk);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) notMade(shown, "backup folder", std::strerror(errno), walk);
  // Identity is compared before owner and mode, so a replaced folder is reported as another folder
  // whatever its mode.
  if (!sameId(idOf(st), made.id)) notMade(shown, "backup folder", "another folder is there", walk);
  if (!ownWithMode(st, 0700)) notMade(shown, "backup folder", notOwn(fd.get(), st), walk);
  return fd.release();
}

int reopenFile(const MadeFile& made, const std::string& shown) {
  // The folder's name for messages is `shown` up to its last backslash: "C:\proof\~backup\saved"
  // gives "C:\proof\~backup". The descriptor stays open for openat, which so looks in the folder
  // just checked.
  const platform::UniqueFd folder(reopenFolder(made.folder, shown.substr(0, shown.find_last_of('\\'))));
  platform::RootWalk none;  // its folder is the one made: nobody else could have put it there
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO lies there; the identity check
  // then refuses it. A link fails to open because of O_NOFOLLOW.
  platform::UniqueFd fd(::openat(folder.get(), made.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    notMade(shown, "backup",
            errno == ENOENT ? "it is not there" : std::string("it could not be opened: ") + std::strerror(errno), none);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) notMade(shown, "backup", std::strerror(errno), none);
  if (!sameId(idOf(st), made.id)) notMade(shown, "backup", "another file is there", none);
  if (!ownWithMode(st, 0600)) notMade(shown, "backup", notOwn(fd.get(), st), none);
  // A changed size is found here without reading; a change that keeps the size is left to
  // readRecorded.
  if (static_cast<std::uint64_t>(st.st_size) != made.size) notMade(shown, "backup", "its size changed", none);
  return fd.release();
}

void readRecorded(int fd, const MadeFile& made, const std::string& shown,
                  const std::function<void(const char* bytes, std::size_t size)>& sink) {
  std::uint64_t size = 0;
  std::string digest;
  // std::system_error derives from std::runtime_error, so its handler has to come first, or a
  // failure of the sink would be reported as a failed check.
  try {
    digest = digestOf(fd, size, sink);
  } catch (const std::system_error&) {
    throw;  // the sink's own failure (a full disk), as itself
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("'" + shown + "' could not be checked: " + error.what());
  }
  if (size != made.size || digest != made.digest) {
    throw std::runtime_error("'" + shown + "' does not hold what the backup wrote: its bytes changed since");
  }
}

}  // namespace Corvell
