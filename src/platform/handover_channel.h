#pragma once
// The channel through which the accepting process hands an agent's TCP
// socket to a worker: per worker an AF_UNIX SOCK_SEQPACKET listener in
// $VAULT_ROOT/run/handover (mode 0770, the vault's group). Each hand-over
// is one connection carrying one record and the socket by SCM_RIGHTS:
//   0  4  "VHO1"
//   4  4  length of the agent's first message, big-endian, counting itself
//   8  length - 4  the rest of the first message
// The listener is readable while a hand-over waits; accepting and closing
// the connection re-arms it. Only the vault's own user or group may send.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

constexpr std::size_t kHandoverHeaderSize = 4;

enum class HandoverStatus { Ok, Malformed, BadLength, NoSocket, ForeignPeer, Failed };
const char* handoverStatusText(HandoverStatus status);

// Checks one record (outside input) and copies the first message, length
// word included, to `message`. A length below 4, above `maxMessage` or
// other than the record's is BadLength.
HandoverStatus parseHandoverRecord(const char* data, std::size_t size, std::size_t maxMessage,
                                   std::vector<char>* message);

// Where the listener of `worker` lives.
std::string handoverPath(const std::string& worker);

class HandoverListener {
 public:
  // Creates the directory and the listener, replacing a stale socket file
  // of this account's; raises std::system_error. The folder is reached by
  // descriptors (platform/vault_folder.h): a link on the way that another
  // account could have made is refused, naming it, and so is anything in
  // the socket's place that is not this account's file, socket or a link.
  explicit HandoverListener(const std::string& worker);
  ~HandoverListener();
  HandoverListener(const HandoverListener&) = delete;
  HandoverListener& operator=(const HandoverListener&) = delete;

  int fd() const { return m_fd; }
  const std::string& path() const { return m_path; }
  // Takes one waiting hand-over: Ok with the first message and the socket
  // (then the caller's), else no socket stays open. Failed when none waits.
  HandoverStatus receive(std::size_t maxMessage, std::vector<char>* message, int* socket);

 private:
  std::string m_path;
  std::string m_name;
  int m_dir = -1;  // run/handover, as reached
  int m_fd = -1;
  dev_t m_device = 0;  // the socket bound at m_name
  ino_t m_inode = 0;
};

// Hands `socket` and the agent's first message to the listener at `path`;
// 0 or the errno of the failure. The folder is walked to by descriptors
// (platform/vault_folder.h) and the listener's name not followed (ELOOP
// where it is a link); a listener that is not root's, this account's or
// the vault's group's or members' is refused (EACCES) before anything is
// sent.
int sendHandover(const std::string& path, int socket, const char* firstMessage, std::size_t length);
// Sends `record` as it stands, with `socket` unless it is -1.
int sendHandoverRecord(const std::string& path, int socket, const std::string& record);

}  // namespace platform
