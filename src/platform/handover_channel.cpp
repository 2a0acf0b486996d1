/*
 * Passes a socket and a first message from one process to another over a Unix SOCK_SEQPACKET
 * socket, one connection per record. A record is the magic followed by a message whose first four
 * bytes give its length in big-endian order; the descriptor travels beside it as SCM_RIGHTS. Both
 * ends open the folder first and address the socket through /proc/self/fd, so a path changed
 * afterwards does not lead them elsewhere. Each end checks the other's credentials before it reads
 * or sends the record, and no reply comes back.
 */
#include "platform/handover_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/coding.h"
#include "platform/environment.h"
#include "platform/shared_access.h"
#include "platform/vault_folder.h"

namespace platform {

namespace {

const char kMagic[kHandoverHeaderSize] = {'V', 'H', 'O', '1'};
// At most one descriptor is expected; room for a few lets extra ones be closed.
const std::size_t kMaxDescriptors = 4;

// False when the path and its terminating zero do not fit sun_path: on Linux the array has 108
// bytes, so 107 characters is the limit.
bool makeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool isSocket(int fd) {
  struct stat facts;
  return ::fstat(fd, &facts) == 0 && S_ISSOCK(facts.st_mode);
}

}  // namespace

const char* handoverStatusText(HandoverStatus status) {
  switch (status) {
    case HandoverStatus::Ok: return "accepted";
    case HandoverStatus::Malformed: return "malformed record";
    case HandoverStatus::BadLength: return "first-message length out of bounds";
    case HandoverStatus::NoSocket: return "no socket";
    case HandoverStatus::ForeignPeer: return "foreign sender";
    case HandoverStatus::Failed: return "nothing received";
  }
  return "unknown";
}

// The length counts its own four bytes: a 6-byte payload has length 10 and a record of
// kHandoverHeaderSize + 10 bytes. The message handed back keeps the length prefix, and is left
// untouched on an error.
HandoverStatus parseHandoverRecord(const char* data, std::size_t size, std::size_t maxMessage,
                                   std::vector<char>* message) {
  if (size < kHandoverHeaderSize + 4 || std::memcmp(data, kMagic, kHandoverHeaderSize) != 0)
    return HandoverStatus::Malformed;
  const char* first = data + kHandoverHeaderSize;
  const std::uint32_t length = coding::get_be32(first);
  if (length < 4 || length > maxMessage || length != size - kHandoverHeaderSize) return HandoverStatus::BadLength;
  message->assign(first, first + length);
  return HandoverStatus::Ok;
}

std::string handoverPath(const std::string& worker) { return vault_root() + "/run/handover/" + worker; }

// On success the object owns m_fd and m_dir. A constructor that throws runs no destructor, so each
// failure path closes what is open by then.
HandoverListener::HandoverListener(const std::string& worker) : m_path(handoverPath(worker)), m_name(worker) {
  // Made and checked as the lock files beside it make it: a plain mkdir
  // would hand down the umask's group bits to the unit's primary group.
  const int run = open_lock_folder(vault_root() + "/run");
  if (run < 0) throw std::system_error(errno, std::generic_category(), shared_file_reason());
  ::close(run);
  sockaddr_un address;
  // The name must be a single path component, or it would reach outside the handover folder.
  // Checked while there is no descriptor to close yet.
  if (m_name.empty() || m_name.find('/') != std::string::npos || m_name == "." || m_name == ".." ||
      !makeAddress(m_path, &address))
    throw std::system_error(ENAMETOOLONG, std::generic_category(), m_path);
  // By descriptors: a member's link in place of the folder, followed, would
  // have root open up what it names.
  std::string why;
  m_dir = open_vault_folder("run/handover", 0770, true, why);
  if (m_dir < 0) throw std::system_error(errno, std::generic_category(), why);
  // A dead listener's socket of this account goes; anything else there is
  // refused, naming it.
  if (const int error = remove_own_leftover(m_dir, m_name.c_str(), false)) {
    const std::string found = refused_entry(m_dir, m_name.c_str(), EEXIST);
    ::close(m_dir);
    throw std::system_error(error, std::generic_category(), m_path + found + ": it is not this account's to remove");
  }
  // Bound in the folder reached, whatever its path now leads to.
  const std::string reached = "/proc/self/fd/" + std::to_string(m_dir) + "/" + m_name;
  sockaddr_un bound;
  // Non-blocking, so that receive returns Failed at once when no connection is waiting.
  m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // errno is saved at each step, as the closes below could overwrite it.
  int error = m_fd < 0 ? errno : 0;
  if (error == 0 && !makeAddress(reached, &bound)) error = ENAMETOOLONG;
  if (error == 0 && (::bind(m_fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(m_fd, 8) != 0))
    error = errno;
  struct stat made;
  if (error == 0 && (::fstatat(m_dir, m_name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 ||
                     ::fchmodat(m_dir, m_name.c_str(), 0770, AT_SYMLINK_NOFOLLOW) != 0))
    error = errno;
  if (error != 0) {
    if (m_fd >= 0) ::close(m_fd);
    ::close(m_dir);
    throw std::system_error(error, std::generic_category(), "listen " + m_path);
  }
  // Device and inode identify the socket just bound; the destructor compares them before it
  // unlinks the name.
  m_device = made.st_dev;
  m_inode = made.st_ino;
}

HandoverListener::~HandoverListener() {
  if (m_fd >= 0) ::close(m_fd);
  // Only the socket it bound: another listener's may have its name by now.
  struct stat st;
  if (::fstatat(m_dir, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_device && st.st_ino == m_inode)
    ::unlinkat(m_dir, m_name.c_str(), 0);
  ::close(m_dir);
}

// Takes one connection per call. *socket stays -1 unless Ok is returned, and then the caller owns
// the descriptor.
HandoverStatus HandoverListener::receive(std::size_t maxMessage, std::vector<char>* message, int* socket) {
  *socket = -1;
  const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return HandoverStatus::Failed;
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  // Either match is enough: the same user or the same group as this process. The kernel recorded
  // both when the sender connected.
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
      (peer.uid != ::geteuid() && peer.gid != ::getegid())) {
    ::close(connection);
    return HandoverStatus::ForeignPeer;
  }
  // A sender that connects and stays silent must not hold the loop.
  const timeval patience{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // One byte beyond the largest record: a record one byte too long still arrives whole and fails
  // the length check, and a longer one is cut and shows as MSG_TRUNC.
  std::vector<char> record(kHandoverHeaderSize + maxMessage + 1);
  iovec part{record.data(), record.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(connection, &header, MSG_CMSG_CLOEXEC);
  ::close(connection);
  if (got < 0) return HandoverStatus::Failed;
  std::vector<int> descriptors;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // CMSG_LEN(0) is the header alone. On 64-bit Linux that is 16 bytes, so a cmsg_len of 20 means
    // one descriptor and 24 means two.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      descriptors.push_back(fd);
    }
  }
  HandoverStatus status = (header.msg_flags & MSG_TRUNC)
                              ? HandoverStatus::BadLength
                              : parseHandoverRecord(record.data(), static_cast<std::size_t>(got), maxMessage, message);
  // Two descriptors, or any the kernel had to drop, refuse the whole record; isSocket runs only
  // when there is exactly one.
  if (status == HandoverStatus::Ok &&
      (descriptors.size() != 1 || (header.msg_flags & MSG_CTRUNC) || !isSocket(descriptors[0])))
    status = HandoverStatus::NoSocket;
  if (status == HandoverStatus::Ok) {
    *socket = descriptors[0];
    return status;
  }
  // Every refusal after a successful read ends here, so no received descriptor stays open and no
  // message is left beside a failed status.
  for (int fd : descriptors) ::close(fd);
  message->clear();
  return status;
}

// Returns 0 or an errno value. The caller still owns its socket afterwards, since SCM_RIGHTS gives
// the receiver a duplicate. A negative socket sends the record with no descriptor, which receive
// answers with NoSocket if the record is otherwise good.
int sendHandoverRecord(const std::string& path, int socket, const std::string& record) {
  // Reached as the listener reached it, and its last name not followed: a
  // link there would hand the agent's socket to whoever listens where it
  // leads.
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return EINVAL;
  const std::string name = path.substr(slash + 1);
  std::string why;
  // For /a/b the folder is /a; for /b the slash is at 0 and the empty prefix becomes /.
  const int folder = open_walked_folder(slash == 0 ? "/" : path.substr(0, slash), 0770, false, why);
  if (folder < 0) return errno;
  struct stat facts;
  int error = 0;
  if (::fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
  } else if (S_ISLNK(facts.st_mode)) {
    error = ELOOP;
  } else if (!S_ISSOCK(facts.st_mode)) {
    error = ECONNREFUSED;
  }
  const std::string reached = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  sockaddr_un address;
  if (error == 0 && !makeAddress(reached, &address)) error = ENAMETOOLONG;
  const int channel = error == 0 ? ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0) : -1;
  if (error == 0 && channel < 0) error = errno;
  if (error == 0 && ::connect(channel, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = errno;
  ::close(folder);
  // Only a listener of the vault's accounts takes the socket, as the
  // listener takes hand-overs only from them.
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  if (error == 0 && ::getsockopt(channel, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) error = errno;
  // Any one match lets the listener pass: root, this user, this group, a vault's group or a vault
  // member. Checked before sendmsg, since a descriptor once sent cannot be called back.
  if (error == 0 && peer.uid != 0 && peer.uid != ::geteuid() && peer.gid != ::getegid() && !vaults_group(peer.gid) &&
      !vault_member(peer.uid))
    error = EACCES;
  if (error != 0) {
    if (channel >= 0) ::close(channel);
    return error;
  }
  iovec part{const_cast<char*>(record.data()), record.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  if (socket >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &socket, sizeof socket);
  }
  // MSG_NOSIGNAL makes a listener that has gone an EPIPE result instead of a SIGPIPE that could
  // end the process.
  const int result = ::sendmsg(channel, &header, MSG_NOSIGNAL) < 0 ? errno : 0;
  ::close(channel);
  return result;
}

// firstMessage has to start with its own four-byte length, as parseHandoverRecord expects; only
// the magic is added here.
int sendHandover(const std::string& path, int socket, const char* firstMessage, std::size_t length) {
  std::string record(kMagic, kHandoverHeaderSize);
  record.append(firstMessage, length);
  return sendHandoverRecord(path, socket, record);
}

}  // namespace platform
