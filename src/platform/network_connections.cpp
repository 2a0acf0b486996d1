/*
 * Answers the Windows network connection calls from a text table that the processes of the machine
 * share. Adding a connection checks the table, asks the server through libsmbclient with the lock
 * released, makes sure the share is reachable as a folder, and then locks and checks the table
 * again before writing. Cancelling rewrites the table without the entry, and an enumeration walks
 * a copy taken when it was opened. A ConnectionTable holds the lock as long as it lives, and
 * locked() must be true before it is read or written. Passwords go to the server only; the table
 * keeps the share and the user name.
 */
#include "platform/network_connections.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/event_log.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/share_lock.h"
#include "platform/shared_access.h"
#include "platform/vault_folder.h"

namespace {

// One line of the table. The password is deliberately not a part of it.
struct Connection {
  std::string remote;  // "\\server\share"
  std::string user;    // empty: the process's own account
};

bool sameText(const std::string& a, const std::string& b) {
  // The sizes are compared first because strcasecmp stops at the first NUL byte.
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// "\\server\share" -> server and share; false for anything else.
bool splitRemote(const std::string& remote, std::string& server, std::string& share) {
  // The shortest valid name is \\a\b with 5 characters.
  if (remote.size() < 5 || remote.compare(0, 2, "\\\\") != 0) return false;
  const std::size_t slash = remote.find('\\', 2);
  // A separator at position 2 means an empty server, one at the end an empty share. For \\srv\data
  // it is at 5, which gives srv and data.
  if (slash == std::string::npos || slash == 2 || slash + 1 >= remote.size()) return false;
  // A further backslash would make it a path below a share, and connections are made to whole
  // shares.
  if (remote.find('\\', slash + 1) != std::string::npos) return false;
  server = remote.substr(2, slash - 2);
  share = remote.substr(slash + 1);
  return server.find('/') == std::string::npos && share.find('/') == std::string::npos;
}

// A name that cannot be split gives an empty text, which equals no server name that splitRemote
// accepts.
std::string serverOf(const std::string& remote) {
  std::string server;
  std::string share;
  return splitRemote(remote, server, share) ? server : std::string();
}

void reportDamagedLine(const std::string& path, std::size_t lineNumber) {
  platform::report_event_text("VaultNetwork", EVENTLOG_WARNING_TYPE, 1,
                              "Skipped damaged line " + std::to_string(lineNumber) + " of " + path);
}

// Why the table cannot be used, in the event log: the caller's answer is
// only a number.
void reportRefusal(const std::string& why) {
  platform::report_event_text("VaultNetwork", EVENTLOG_ERROR_TYPE, 2,
                              "The table of network connections cannot be used: " + why);
}

// The machine-wide table, held under an exclusive lock of its lock file.
// Its folder and files are reached by descriptors: a link another account
// put in place of either is refused, never followed.
class ConnectionTable {
 public:
  // path is built from directory, which works because directory is declared first; members are
  // initialized in the order of their declaration.
  ConnectionTable() : directory(platform::vault_root() + "/network"), path(directory + "/connections") {
    std::string why;
    directoryFd = platform::open_vault_folder("network", 0700, true, why);
    if (directoryFd < 0) {
      reportRefusal(why);
      // lockFd is still -1 here, so locked() answers false and the destructor has nothing to
      // close.
      return;
    }
    // The lock has a file of its own because write() replaces the table by a rename: a lock on the
    // table itself would stay with the old file, and the next process would lock the new one.
    lockFd = openEntry("connections.lock", O_RDWR | O_CREAT, 0600);
    // Another account that may open the lock file may hold it: waited for
    // up to a bound, the holder named past it.
    const std::chrono::milliseconds wait = platform::held_lock_wait();
    // When the lock file could not be opened, openEntry has reported it already, so this counts as
    // no further error.
    const int error = lockFd >= 0 ? platform::flock_within(lockFd, LOCK_EX, wait) : 0;
    if (error != 0) {
      // The text about the holder is made from the descriptor, so it must be built before the
      // close below.
      reportRefusal(error == ETIMEDOUT ? platform::held_too_long_text(directory + "/connections.lock", lockFd, wait)
                                       : directory + "/connections.lock: " + platform::errno_text(error));
      ::close(lockFd);
      // locked() only looks at this value, so a descriptor without its lock must not stay here.
      lockFd = -1;
    }
  }
  ~ConnectionTable() {
    // Closing the descriptor gives up the lock.
    if (lockFd >= 0) ::close(lockFd);
    if (directoryFd >= 0) ::close(directoryFd);
  }
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  bool locked() const { return lockFd >= 0; }

  // False where the table is there but cannot be read (reported).
  bool read(std::vector<Connection>& connections) const {
    connections.clear();
    const int fd = openEntry("connections", O_RDONLY, 0, true);
    // No table yet is the same as an empty one and counts as success. Any other failure was
    // reported by openEntry, which keeps errno intact for this test.
    if (fd < 0) return errno == ENOENT;
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // A read interrupted by a signal is repeated; 0 ends the loop at the end of the file.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    // Saved at once, since the close may change errno.
    const int error = errno;
    ::close(fd);
    if (got < 0) {
      reportRefusal(path + ": " + platform::errno_text(error));
      return false;
    }
    std::istringstream in(text);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      const std::size_t tab = line.find('\t');
      Connection connection;
      std::string server;
      std::string share;
      if (tab != std::string::npos) {
        connection.remote = line.substr(0, tab);
        connection.user = line.substr(tab + 1);
      }
      // A line is the share, one tab and the user, and the user may be empty. Lines without a tab,
      // with a second tab or with a malformed share are reported and left out, so the next write
      // drops them from the file.
      if (tab == std::string::npos || !splitRemote(connection.remote, server, share) ||
          connection.user.find('\t') != std::string::npos) {
        reportDamagedLine(path, number);
        continue;
      }
      connections.push_back(connection);
    }
    return true;
  }

  // Replaces the table whole: a reader never sees half of it.
  bool write(const std::vector<Connection>& connections) const {
    std::string text;
    for (const Connection& connection : connections) text += connection.remote + "\t" + connection.user + "\n";
    // Only the lock's holder writes, so one temporary name does.
    const char* temporary = "connections.new";
    const int fd = openEntry(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    // A write that stores fewer bytes than asked counts as failed, and the old table stays.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The data must be on disk before the rename, or a crash could leave the table's name on an
    // incomplete file. The calls stand before "&& ok" so that the descriptor is closed in any
    // case.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // The rename swaps the table in one step, so a process that opens it finds either the old or
    // the new one.
    ok = ok && ::renameat(directoryFd, temporary, directoryFd, "connections") == 0;
    if (!ok) {
      ::unlinkat(directoryFd, temporary, 0);
      return false;
    }
    // Makes the rename itself durable. The new table is already in place at this point, even when
    // the answer is false.
    return ::fsync(directoryFd) == 0;
  }

 private:
  // The entry `name` of the folder, opened as open_in_folder opens it; a
  // refusal is reported, naming what is there (`absent_ok`: not a missing one).
  int openEntry(const char* name, int flags, mode_t mode, bool absent_ok = false) const {
    const int fd = platform::open_in_folder(directoryFd, name, flags, mode);
    if (fd < 0 && !(absent_ok && errno == ENOENT)) {
      // Reporting may change errno, so it is kept and set again for callers such as read() that
      // test it.
      const int error = errno;
      reportRefusal(directory + "/" + name + platform::refused_entry(directoryFd, name, error));
      errno = error;
    }
    return fd;
  }

  std::string directory;
  std::string path;
  int directoryFd = -1;
  // -1 when the lock is not held; after the constructor an open descriptor here means that it is.
  int lockFd = -1;
};

// The host and port of a server: VAULT_SMB_SERVERS ("name=host:port,...") or the name on 445.
void serverAddress(const std::string& server, std::string& host, std::uint16_t& port) {
  // Without an entry for the server, its own name and port 445 are used.
  host = server;
  port = 445;
  const char* table = std::getenv("VAULT_SMB_SERVERS");
  std::istringstream entries(table ? table : "");
  for (std::string entry; std::getline(entries, entry, ',');) {
    const std::size_t equals = entry.find('=');
    // Taken from the end, so only the last colon separates the port. "srv=nas:1445" gives host nas
    // and port 1445, and "srv=nas" leaves the port as it is.
    const std::size_t colon = entry.rfind(':');
    // The search goes on after a match, so a later entry for the same server replaces the host of
    // an earlier one.
    if (equals == std::string::npos || !sameText(entry.substr(0, equals), server)) continue;
    if (colon == std::string::npos || colon < equals) {
      host = entry.substr(equals + 1);
      continue;
    }
    host = entry.substr(equals + 1, colon - equals - 1);
    const long number = std::strtol(entry.c_str() + colon + 1, nullptr, 10);
    // strtol answers 0 for text that is no number; that and values beyond 16 bits leave the port
    // unchanged.
    if (number > 0 && number < 65536) port = static_cast<std::uint16_t>(number);
  }
}

// libsmbclient brings about a hundred libraries with it: it is loaded at
// the first question to a server, so that the many processes that never
// ask one do not pay for loading it.
struct SmbClient {
  // The pointer types are taken from the header's declarations, so a call through them is checked
  // like a direct one without linking the library.
  decltype(&smbc_new_context) newContext = nullptr;
  decltype(&smbc_free_context) freeContext = nullptr;
  decltype(&smbc_init_context) initContext = nullptr;
  decltype(&smbc_getOptionUserData) getOptionUserData = nullptr;
  decltype(&smbc_setOptionUserData) setOptionUserData = nullptr;
  decltype(&smbc_getFunctionOpendir) getFunctionOpendir = nullptr;
  decltype(&smbc_getFunctionClosedir) getFunctionClosedir = nullptr;
  decltype(&smbc_setFunctionAuthDataWithContext) setFunctionAuthDataWithContext = nullptr;
  decltype(&smbc_setOptionNoAutoAnonymousLogin) setOptionNoAutoAnonymousLogin = nullptr;
  decltype(&smbc_setOptionUseKerberos) setOptionUseKerberos = nullptr;
  decltype(&smbc_setOptionFallbackAfterKerberos) setOptionFallbackAfterKerberos = nullptr;
  decltype(&smbc_setPort) setPort = nullptr;
  decltype(&smbc_setTimeout) setTimeout = nullptr;
  // True only when each function above was found. Nothing may be called through the pointers
  // before this is checked.
  bool loaded = false;
};

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// The static is initialized once, even when several threads ask first at the same moment. A failed
// load is kept as well and is not tried again in this process.
const SmbClient& smbClient() {
  static const SmbClient client = [] {
    SmbClient c;
    // RTLD_NOW makes unresolved functions fail here and not in the middle of a call, and
    // RTLD_LOCAL keeps the library's symbols out of later lookups. The handle is not closed on
    // success, since the pointers must stay valid until the process ends.
    void* library = ::dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return c;
    // The chain stops at the first missing function and leaves loaded false.
    c.loaded = bind(library, "smbc_new_context", c.newContext) && bind(library, "smbc_free_context", c.freeContext) &&
               bind(library, "smbc_init_context", c.initContext) &&
               bind(library, "smbc_getOptionUserData", c.getOptionUserData) &&
               bind(library, "smbc_setOptionUserData", c.setOptionUserData) &&
               bind(library, "smbc_getFunctionOpendir", c.getFunctionOpendir) &&
               bind(library, "smbc_getFunctionClosedir", c.getFunctionClosedir) &&
               bind(library, "smbc_setFunctionAuthDataWithContext", c.setFunctionAuthDataWithContext) &&
               bind(library, "smbc_setOptionNoAutoAnonymousLogin", c.setOptionNoAutoAnonymousLogin) &&
               bind(library, "smbc_setOptionUseKerberos", c.setOptionUseKerberos) &&
               bind(library, "smbc_setOptionFallbackAfterKerberos", c.setOptionFallbackAfterKerberos) &&
               bind(library, "smbc_setPort", c.setPort) && bind(library, "smbc_setTimeout", c.setTimeout);
    return c;
  }();
  return client;
}

// What the authentication callback of a context hands libsmbclient.
struct Credentials {
  std::string domain;
  std::string user;
  std::string password;
};

// Copies at most size - 1 characters and always ends the text: a size of 8 takes 7 characters and
// the NUL. Longer texts are cut, and a size of 0 or less writes nothing.
void copyField(char* target, int size, const std::string& text) {
  if (size <= 0) return;
  const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

void giveCredentials(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroupSize, char* user,
                     int userSize, char* password, int passwordSize) {
  // The pointer was stored in the context by askServer, whose local variable it refers to, so the
  // context must not outlive that call.
  const Credentials* credentials = static_cast<const Credentials*>(smbClient().getOptionUserData(context));
  // With no domain given, the workgroup libsmbclient has put there is kept. User and password are
  // overwritten even when empty.
  if (!credentials->domain.empty()) copyField(workgroup, workgroupSize, credentials->domain);
  copyField(user, userSize, credentials->user);
  copyField(password, passwordSize, credentials->password);
}

struct ContextDeleter {
  // The 1 asks libsmbclient to shut the context down even when something in it is still open.
  void operator()(SMBCCTX* context) const { smbClient().freeContext(context, 1); }
};

// errno of opening `url`'s directory listing, 0 when it opened.
int tryOpen(SMBCCTX* context, const std::string& url) {
  errno = 0;
  SMBCFILE* directory = smbClient().getFunctionOpendir(context)(context, url.c_str());
  // errno was cleared above, so a value found here belongs to this call. EIO stands in when none
  // was set, because 0 would read as success.
  const int error = directory ? 0 : (errno ? errno : EIO);
  if (directory) smbClient().getFunctionClosedir(context)(context, directory);
  return error;
}

// Opens the server's root and then the share, and turns the outcome of each into the Windows error
// a caller expects.
DWORD askServer(const std::string& server, const std::string& share, const char* user, const char* password) {
  // Declared before the context, so it is destroyed after it; the context holds a pointer to it.
  Credentials credentials;
  if (user) {
    const std::string name(user);
    const std::size_t slash = name.find('\\');
    credentials.domain = slash == std::string::npos ? std::string() : name.substr(0, slash);
    credentials.user = slash == std::string::npos ? name : name.substr(slash + 1);
    credentials.password = password ? password : "";
  }
  std::string host;
  std::uint16_t port = 445;
  serverAddress(server, host, port);

  const SmbClient& smb = smbClient();
  // Must come before the first call through smb, whose pointers may be null otherwise.
  if (!smb.loaded) return ERROR_UNEXP_NET_ERR;
  std::unique_ptr<SMBCCTX, ContextDeleter> context(smb.newContext());
  if (!context) return ERROR_NOT_ENOUGH_MEMORY;
  smb.setOptionUserData(context.get(), &credentials);
  smb.setFunctionAuthDataWithContext(context.get(), &giveCredentials);
  // With a named user a refused logon must not turn into an anonymous one, which would make a
  // wrong password look accepted. Without a user the anonymous logon is allowed.
  smb.setOptionNoAutoAnonymousLogin(context.get(), user != nullptr);
  smb.setOptionUseKerberos(context.get(), false);
  smb.setOptionFallbackAfterKerberos(context.get(), true);
  smb.setPort(context.get(), port);
  // In milliseconds, so a silent server is given 10 seconds.
  smb.setTimeout(context.get(), 10000);
  // The options, port and callback are set before this call, which makes the context ready for
  // use.
  if (!smb.initContext(context.get())) return ERROR_UNEXP_NET_ERR;

  const std::string root = "smb://" + host + "/";
  // The root is opened first because it tells a refused logon from a server that cannot be
  // reached, before the share plays a part.
  switch (tryOpen(context.get(), root)) {
    case 0:
      break;
    case EACCES:
    case EPERM:
      return ERROR_LOGON_FAILURE;
    default:
      return ERROR_BAD_NETPATH;  // refused, unreachable, unknown host
  }
  switch (tryOpen(context.get(), root + share)) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return ERROR_BAD_NET_NAME;
    // The logon went through for the root, so a refusal here concerns the share alone.
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_UNEXP_NET_ERR;
  }
}

// A copy of the table from the moment the enumeration was opened. Connections added or cancelled
// later do not show in it.
class EnumerationObject : public platform::HandleObject {
 public:
  explicit EnumerationObject(std::vector<Connection> connections) : connections(std::move(connections)) {}
  std::vector<Connection> connections;
  // Index of the entry to hand out next, kept between calls so that each one continues where the
  // last stopped.
  std::size_t next = 0;
};

}  // namespace

DWORD WNetAddConnection2A(NETRESOURCEA* resource, const char* password, const char* user, DWORD) {
  if (!resource || !resource->lpRemoteName) return ERROR_INVALID_PARAMETER;
  // Connections have no drive letter here, so a request for a local name is refused.
  if (resource->lpLocalName && *resource->lpLocalName) return ERROR_NOT_SUPPORTED;
  std::string server;
  std::string share;
  std::string remote = resource->lpRemoteName;
  if (!remote.empty() && remote.back() == '\\') remote.pop_back();
  if (!splitRemote(remote, server, share)) return ERROR_BAD_NETPATH;
  const std::string account = user ? user : "";

  {
    // The block ends this table's life, and with it the lock, before the server is asked. The
    // second table below opens the lock file anew and would otherwise wait for the lock held here.
    ConnectionTable table;
    std::vector<Connection> connections;
    if (!table.locked() || !table.read(connections)) return ERROR_UNEXP_NET_ERR;
    for (const Connection& connection : connections) {
      if (!sameText(serverOf(connection.remote), server)) continue;
      // One session per server and account, as Windows keeps it.
      if (!sameText(connection.user, account)) return ERROR_SESSION_CREDENTIAL_CONFLICT;
      // An existing connection with the same account succeeds without asking the server, so the
      // password is not checked again.
      if (sameText(connection.remote, remote)) return ERROR_SUCCESS;
    }
  }
  // The server is asked without the table's lock: it may take its time.
  const DWORD answer = askServer(server, share, user, password);
  if (answer != ERROR_SUCCESS) return answer;
  std::string mapped;
  struct stat info;
  // The server's consent is not enough: the share must also be found as a folder through the path
  // mapping, since that is where file access goes.
  if (!platform::to_posix_path(remote + "\\", mapped) || ::stat(mapped.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return ERROR_BAD_NET_NAME;
  }

  // Another process may have changed the table while the server was asked. It is read afresh and
  // checked again, because writing back the earlier list would undo such changes.
  ConnectionTable table;
  std::vector<Connection> connections;
  if (!table.locked() || !table.read(connections)) return ERROR_UNEXP_NET_ERR;
  for (const Connection& connection : connections) {
    if (!sameText(serverOf(connection.remote), server)) continue;
    if (!sameText(connection.user, account)) return ERROR_SESSION_CREDENTIAL_CONFLICT;
    if (sameText(connection.remote, remote)) return ERROR_SUCCESS;
  }
  connections.push_back(Connection{remote, account});
  return table.write(connections) ? ERROR_SUCCESS : ERROR_UNEXP_NET_ERR;
}

// Removes the entry of one share. The flags and the force parameter have no effect.
DWORD WNetCancelConnection2A(const char* name, DWORD, BOOL) {
  if (!name) return ERROR_INVALID_PARAMETER;
  std::string remote = name;
  if (!remote.empty() && remote.back() == '\\') remote.pop_back();
  ConnectionTable table;
  std::vector<Connection> connections;
  if (!table.locked() || !table.read(connections)) return ERROR_UNEXP_NET_ERR;
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (sameText(it->remote, remote)) {
      // erase invalidates the iterator, so the function returns from here. One match is enough, as
      // a share is added only when it is not listed.
      connections.erase(it);
      return table.write(connections) ? ERROR_SUCCESS : ERROR_UNEXP_NET_ERR;
    }
  }
  return NERR_UseNotFound;
}

DWORD WNetOpenEnumA(DWORD scope, DWORD type, DWORD, NETRESOURCEA*, HANDLE* enumeration) {
  if (!enumeration || scope != RESOURCE_CONNECTED) return ERROR_NOT_SUPPORTED;
  std::vector<Connection> connections;
  // Asking for other kinds only, such as printers, is no error: the enumeration is opened and is
  // empty.
  if (type == RESOURCETYPE_ANY || (type & RESOURCETYPE_DISK)) {
    // The lock lasts only for this block, so an enumeration left open does not hold up other
    // processes.
    ConnectionTable table;
    if (!table.locked() || !table.read(connections)) return ERROR_UNEXP_NET_ERR;
  }
  *enumeration = platform::insert_handle(std::make_shared<EnumerationObject>(std::move(connections)));
  return ERROR_SUCCESS;
}

DWORD WNetEnumResourceA(HANDLE enumeration, DWORD* count, void* buffer, DWORD* buffer_size) {
  const std::shared_ptr<EnumerationObject> entries = platform::find_handle_as<EnumerationObject>(enumeration);
  if (!entries) return ERROR_INVALID_HANDLE;
  // A null buffer is accepted with a size of 0, which lets a caller ask how much room the next
  // entry needs.
  if (!count || !buffer_size || (!buffer && *buffer_size)) return ERROR_INVALID_PARAMETER;
  if (entries->next >= entries->connections.size()) return ERROR_NO_MORE_ITEMS;
  // Records from the front of the buffer, their texts from the back.
  char* base = static_cast<char*>(buffer);
  std::size_t recordsEnd = 0;
  std::size_t textsStart = *buffer_size;
  DWORD given = 0;
  // count goes in as the most entries wanted, so its largest value means as many as fit.
  while (entries->next < entries->connections.size() && given < *count) {
    const std::string& remote = entries->connections[entries->next].remote;
    const std::size_t need = sizeof(NETRESOURCEA) + remote.size() + 1;
    // Stops before records and texts would meet. In a buffer of 200 bytes, two shares named
    // \\srv\data take 11 bytes each with the NUL, so their texts start at 189 and 178 while the
    // records grow from 0.
    if (recordsEnd + need > textsStart) break;
    textsStart -= remote.size() + 1;
    std::memcpy(base + textsStart, remote.c_str(), remote.size() + 1);
    NETRESOURCEA record = {};
    record.dwScope = RESOURCE_CONNECTED;
    record.dwType = RESOURCETYPE_DISK;
    record.dwDisplayType = RESOURCEDISPLAYTYPE_SHARE;
    record.dwUsage = RESOURCEUSAGE_CONNECTABLE;
    // Points into the caller's own buffer, so the name stays valid as long as that buffer does,
    // even after the enumeration is closed.
    record.lpRemoteName = base + textsStart;
    // Built aside and copied, so the caller's buffer needs no particular alignment.
    std::memcpy(base + recordsEnd, &record, sizeof(record));
    recordsEnd += sizeof(NETRESOURCEA);
    ++given;
    ++entries->next;
  }
  // Not even one entry was given. The size for the next one is reported and the position does not
  // move, so a retry with a larger buffer gets the same entry.
  if (given == 0) {
    const std::string& remote = entries->connections[entries->next].remote;
    *buffer_size = static_cast<DWORD>(sizeof(NETRESOURCEA) + remote.size() + 1);
    return ERROR_MORE_DATA;
  }
  *count = given;
  return ERROR_SUCCESS;
}

DWORD WNetCloseEnum(HANDLE enumeration) {
  // The kind is checked first, so a handle to something else is refused and stays open.
  if (!platform::find_handle_as<EnumerationObject>(enumeration)) return ERROR_INVALID_HANDLE;
  platform::remove_handle(enumeration);
  return ERROR_SUCCESS;
}
