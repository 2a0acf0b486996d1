/*
 * Connects and disconnects Windows network shares and checks whether one is connected already. The
 * ways of connecting all go through netAddConnection, which deciphers the password, calls Windows
 * and either marks the object connected or throws; they differ in what follows a failure. One
 * retries by rule and reports the outcome as a bool, one makes a single attempt, and one mails the
 * administrators and asks an operator for other credentials. The share name and the connected flag
 * kept by the last attempt steer disconnect, which the destructor also runs. Passwords travel
 * enciphered and are plain only around the call that needs them.
 */
#include "storage_locations/device_share.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "database/database_interfaces.h"
#include "foundation/error.h"
#include "foundation/file_name.h"
#include "foundation/password_encryptor.h"
#include "foundation/settings.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "platform/network_connections.h"
#include "storage_io/file_operation_retry_handler.h"
#include "storage_io/file_services_error.h"
#include "storage_locations/device_share_manager.h"
#include "storage_locations/oper_request.h"
#include "storage_locations/user_credentials.h"
#include "transport/send_mail.h"

namespace VaultStorageApi {

namespace {

constexpr std::uint32_t kNoCap = 0xFFFFFFFFu;

// The rules of share connections: only a missing path or name is retried.
class DeviceShareOperationRetryHandler : public FileOperationRetryHandler {
 public:
  // The base handler starts without its default rules, so the two errors added below are the only
  // ones that lead to another attempt. A wrong password, for example, fails at once.
  DeviceShareOperationRetryHandler() : FileOperationRetryHandler("WNetAddConnection2", WithoutDefaultRules()) {
    addRetry(ERROR_BAD_NETPATH, boost::shared_ptr<FileOperationRetry>(new FileBadNetPathRetry(getOperationName())));
    addRetry(ERROR_BAD_NET_NAME, boost::shared_ptr<FileOperationRetry>(new FileBadNetNameRetry(getOperationName())));
  }
};

}  // namespace

FileBadNetPathRetry::FileBadNetPathRetry(const std::string& name) : FileOperationRetry(name) {
  configure(16, kNoCap, 5, 0, kNoCap, "NumRetriesOnBadNetPath", "BadNetPathWaitSeconds",
            "The network path was not found");
}

FileBadNetNameRetry::FileBadNetNameRetry(const std::string& name) : FileOperationRetry(name) {
  configure(16, kNoCap, 5, 0, kNoCap, "NumRetriesOnBadNetName", "BadNetNameWaitSeconds",
            "The network name cannot be found");
}

}  // namespace VaultStorageApi

namespace VaultUtilities {

namespace {

constexpr int kModule = 1;
constexpr int kJobModule = 60;
constexpr unsigned kInfo = 4097;
constexpr unsigned kWarning = 4098;
constexpr unsigned kError = 4099;
constexpr unsigned kFatal = 4100;

bool tracing() { return DeviceShareManager::connectionLogLevel >= 1; }

// One handler serves all connects; what belongs to a single connect goes into the
// RetryHandlerContext that the caller passes along.
VaultStorageApi::FileOperationRetryHandler& retryHandler() {
  // Made once, by the first connect of any thread.
  static VaultStorageApi::DeviceShareOperationRetryHandler handler;
  return handler;
}

std::string settingText(const char* name, const char* defaultValue) {
  std::string value;
  sys_getconfigstr(name, value, defaultValue);
  return value;
}

// Anything but "yes" in any case counts as no, including the empty buffer left when no answer was
// written.
bool isYes(const char* answer) { return strcasecmp(answer, "yes") == 0; }

// A deciphered password, wiped when it goes.
class PlainPassword {
 public:
  // An empty stored password is kept empty and never handed to decrypt.
  explicit PlainPassword(const std::string& stored) : text(stored.empty() ? std::string() : PasswordEncryptor::decrypt(stored)) {}
  ~PlainPassword() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
  // Copying is barred so that the plain text does not spread to a second object.
  PlainPassword(const PlainPassword&) = delete;
  PlainPassword& operator=(const PlainPassword&) = delete;
  const char* c_str() const { return text.c_str(); }

 private:
  std::string text;
};

}  // namespace

// The returned manager is not used; the call makes sure that it exists from the first share on.
DeviceShare::DeviceShare() { DeviceShareManager::instance(); }

DeviceShare::~DeviceShare() {
  // An exception leaving a destructor would end the process, so whatever disconnect or its logging
  // throws stops here.
  try {
    disconnect();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Error in VaultUtilities::DeviceShare::~DeviceShare: %s", error.what());
  } catch (...) {
    log_show(kModule, kError, "Unknown error in VaultUtilities::DeviceShare::~DeviceShare");
  }
}

// Returns true or throws; it does not return false. `result` receives the Windows code, but only
// once the call has been made, so callers set it to 0 first to tell an earlier failure apart.
bool DeviceShare::netAddConnection(const std::string& path, const std::string& user, const std::string& password,
                                   unsigned long& result) {
  if (tracing()) log_show(kModule, kInfo, "UNCConnect: Connecting network share at: '%s'", path.c_str());
  shareName = path;
  // Windows expects the share without a closing backslash: "\\srv\share\" becomes "\\srv\share".
  // The member is set before the attempt, so disconnect later cancels exactly the name that was
  // connected.
  if (!shareName.empty() && shareName.back() == '\\') shareName.pop_back();

  std::string account = user;
  std::string storedPassword = password;
  // An empty user switches to the stored defaults, and the password that came with it is replaced
  // too, so the name and the password always come from the same source.
  if (account.empty()) {
    log_show(kModule, kInfo, "Attempt to use default credentials to connect to UNC device (instead of null)");
    StorageGroupsLocations::UserCredentials defaults;
    defaults.loadDefaults();
    account = defaults.combineDomainAndUser();
    storedPassword = defaults.password;
  }
  // Tested after the defaults were loaded. If they hold no user either, both arguments are passed
  // as null and Windows uses the account the process runs under.
  const bool anonymous = account.empty();
  if (anonymous) log_show(kModule, kInfo, "Credentials not specified, Using null credentials to connect to UNC device ");

  NETRESOURCEA resource = {};
  // lpRemoteName is a pointer to non-const char, so it gets a writable copy with its own
  // terminator, which must outlive the call. The other fields stay zero: no local drive letter is
  // assigned.
  std::vector<char> remote(shareName.begin(), shareName.end());
  remote.push_back('\0');
  resource.lpRemoteName = remote.data();
  {
    // The inner block ends the life of the plain password right after the call, before anything is
    // logged or thrown.
    const PlainPassword plain(anonymous ? std::string() : storedPassword);
    result = WNetAddConnection2A(&resource, anonymous ? nullptr : plain.c_str(), anonymous ? nullptr : account.c_str(), 0);
  }
  if (result == ERROR_SUCCESS) {
    connected = true;
    if (tracing()) {
      log_show(kModule, kInfo, "UNCConnect: Connected to '%s' using provided credentials (User: %s).",
               shareName.c_str(), account.c_str());
    }
  } else if (result == ERROR_SESSION_CREDENTIAL_CONFLICT) {
    // The given account is dropped for the existing session: say so always.
    connected = true;
    // Windows allows one account per server and session. If another is already in use, its session
    // is accepted as success, and access then follows that account's rights and not those of the
    // user given.
    log_show(kModule, kWarning, "UNCConnect: Reusing existing connection to '%s' (ignoring provided credentials (User: %s))",
             shareName.c_str(), account.c_str());
  } else {
    log_show(kModule, kWarning, "Could not establish connection to network share %s for user %s", shareName.c_str(),
             account.c_str());
    // The code is passed explicitly, so the logging just before cannot disturb it. When the system
    // has no text for it, a fixed sentence takes its place.
    const std::string system = FileServicesError::systemText(static_cast<DWORD>(result));
    throw Error(kModule, kError,
                system.empty() ? "Could not establish connection to network share: " + shareName : system + shareName);
  }
  return connected;
}

// Turns the exceptions of netAddConnection into a bool. Each Error is shown to the retry handler,
// which decides between another round and giving up; exceptions of other types go straight to the
// caller.
bool DeviceShare::connect(const std::string& path, const std::string& user, const std::string& password) {
  VaultStorageApi::FileOperationRetryHandler& handler = retryHandler();
  VaultStorageApi::RetryHandlerContext context;
  context.arguments.push_back(path);
  for (;;) {
    // Reset in each round, so a failure that comes before the Windows call is not judged by the
    // code of the round before.
    unsigned long result = 0;
    try {
      netAddConnection(path, user, password, result);
      handler.logRetrySuccess(context);
      break;
    } catch (Error& error) {
      if (handler.retryOnError(result, context)) {
        // Lowered to a warning because another attempt follows. The last failure is logged below
        // with its severity unchanged.
        error.setErrorId(kWarning);
        error.logShow(nullptr);
        continue;
      }
      error.logShow(nullptr);
      break;
    }
  }
  return connected;
}

// One attempt without the retry rules. Unlike DeviceShare::connect, a failure reaches the caller
// as an Error.
bool DeviceShareAttempt::connect(const std::string& path, const std::string& user, const std::string& password) {
  unsigned long result = 0;
  return netAddConnection(path, user, password, result);
}

// Loops until a connection succeeds or the operator declines. `path` is both input and output, and
// a non-null `permanent` means that the caller can accept another share.
void DeviceShare::connectWithPrompt(const DataObjects::TaskDataObject* task, std::string& path, const std::string& user,
                                    const std::string& password, bool* permanent) {
  std::string workingPath = path;
  std::string workingUser = user;
  std::string workingPassword = password;
  for (;;) {
    unsigned long result = 0;
    try {
      netAddConnection(workingPath, workingUser, workingPassword, result);
      return;
    } catch (Error& error) {
      error.logShow(nullptr);
      // The mail goes out once for each failed attempt, and only if there is a task to describe in
      // it.
      if (task) {
        log_show(kJobModule, kInfo, "connectWithPrompt: Sending device connectivity email for '%s'", path.c_str());
        sendDeviceConnectivityNotification(*task, path);
      }
      log_show(kJobModule, kInfo, "connectWithPrompt: Sending operator request for '%s'", path.c_str());
      char answer[1024] = {};
      const std::string question = "Could not connect network share '" + path +
                                   "'\nDo you want to try again with different " +
                                   (permanent ? "Location and " : "") + "Credentials?";
      sys_operRequest(SYS_OPEREQ_ERROR, question.c_str(), "Yes,No", 0, answer, sizeof answer, 8);
      // Declining rethrows the Error of the latest attempt, so the caller learns why the
      // connection failed.
      if (!isYes(answer)) throw;
    }
    if (permanent) {
      char answer[1024] = {};
      const std::string question = "Do you want to use a network share other than '" + path + "'?\n";
      sys_operRequest(SYS_OPEREQ_ERROR, question.c_str(), "Yes,No", 0, answer, sizeof answer, 8);
      if (isYes(answer)) {
        char share[1024] = {};
        sys_operRequest(SYS_OPEREQ_RESPONSE, "Enter the new network share", nullptr, 0, share, sizeof share, 12);
        workingPath = VFileName::getMachineAndShare(std::string(share));
        // The caller's path changes as soon as a new share is entered, before it is known to
        // connect. Later questions and mails name the new share.
        path = workingPath;
        char keep[1024] = {};
        sys_operRequest(SYS_OPEREQ_RESPONSE, "Use the location permanently?", "Yes,No", 0, keep, sizeof keep, 8);
        // Only ever set to true. The caller must initialise it, and an earlier yes survives later
        // rounds.
        if (isYes(keep)) *permanent = true;
      }
    }
    char name[1024] = {};
    // Asked in each round, even if only the share was changed. An empty name makes
    // netAddConnection fall back to the default credentials.
    sys_operRequest(SYS_OPEREQ_RESPONSE, "Enter user name", nullptr, 0, name, sizeof name, 12);
    workingUser = name;
    char typed[1024] = {};
    sys_operRequest(SYS_OPEREQ_RESPONSE, "Enter password", nullptr, 0, typed, sizeof typed, 15);
    // Enciphered at once: the plain text stays in no string of ours.
    workingPassword = PasswordEncryptor::encrypt(typed, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
    // Clears the whole buffer and not just the typed length. The enciphered copy is enough, since
    // netAddConnection deciphers it again.
    OPENSSL_cleanse(typed, sizeof(typed));
  }
}

void DeviceShare::disconnect() {
  if (!connected) return;
  // FALSE means the connection is not forced closed, so Windows refuses while files on the share
  // are open. `connected` then stays true and a later call, at the latest the destructor, tries
  // again.
  const DWORD result = WNetCancelConnection2A(shareName.c_str(), 0, FALSE);
  if (result == ERROR_SUCCESS) {
    connected = false;
    if (tracing()) log_show(kModule, kInfo, "UNCConnect: Disconnected from network share '%s' ...", shareName.c_str());
  } else if (result == NERR_UseNotFound) {
    // The connection is already gone, which is the state wanted, so the object counts as
    // disconnected and will not try again.
    connected = false;
    if (tracing()) {
      log_show(kModule, kWarning, "UNCConnect: Attempting to disconnect from an unconnected network share: '%s'",
               shareName.c_str());
    }
  } else if (tracing()) {
    std::string text = "UNCConnect: Cannot disconnect from '" + shareName + "' network share";
    const std::string system = FileServicesError::systemText(result);
    if (!system.empty()) text += " [" + system + "]";
    log_show(nullptr, kModule, 4096, text);
  }
}

void DeviceShare::disconnect(const char*) {}

bool DeviceShare::isShareAlreadyConected(const char* path) {
  if (!path) throw std::runtime_error("Unexpected null path parameter.");
  // Only the machine and share part is compared, so a path deep inside a share is found by the
  // connection to the share itself.
  const std::string share = VFileName::getMachineAndShare(std::string(path));
  HANDLE enumeration = nullptr;
  // Lists the current connections to disk resources only; printers are left out. From here on the
  // handle must be closed on every way out.
  DWORD result = WNetOpenEnumA(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &enumeration);
  if (result != ERROR_SUCCESS) {
    throw std::runtime_error(formatMessage("Could not enumerate connections, OS error code: %d", static_cast<int>(result)));
  }
  constexpr DWORD kBufferSize = 16384;
  // The non-throwing form lets a lack of memory be handled like "not connected", after closing the
  // handle.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]());
  if (!buffer) {
    WNetCloseEnum(enumeration);
    return false;
  }
  bool found = false;
  try {
    while (!found) {
      // Both values are input and output: Windows overwrites them with what it delivered, so they
      // are set anew for each call. 0xFFFFFFFF asks for as many entries as fit.
      DWORD count = 0xFFFFFFFF;
      DWORD size = kBufferSize;
      result = WNetEnumResourceA(enumeration, &count, buffer.get(), &size);
      if (result == ERROR_NO_MORE_ITEMS) break;
      // Reported only when not even one entry fits into the 16384 bytes, so calling again with the
      // same buffer would not help.
      if (result == ERROR_MORE_DATA) {
        throw std::runtime_error("Failed to read enumerated resources, required buffer unexpectedly too big.");
      }
      if (result != ERROR_SUCCESS) {
        throw std::runtime_error(
            formatMessage("Failed to read enumerated resources, OS error code: %d.", static_cast<int>(result)));
      }
      // The names the entries point to lie in the same buffer, so they are valid only until the
      // next WNetEnumResourceA call.
      const NETRESOURCEA* entries = reinterpret_cast<const NETRESOURCEA*>(buffer.get());
      for (DWORD i = 0; i < count && !found; ++i) {
        // May be null. The length test after the prefix match is within bounds, because a matching
        // prefix means the name has at least share.size() characters before its end.
        const char* remote = entries[i].lpRemoteName;
        // The whole share name: a connection to \\srv\sharedata is not one to \\srv\share.
        found = remote && strncasecmp(remote, share.c_str(), share.size()) == 0 &&
                (remote[share.size()] == '\0' || remote[share.size()] == '\\');
      }
    }
  } catch (...) {
    // Closes the handle before passing the error on; the normal path closes it further down, so it
    // is never closed twice.
    WNetCloseEnum(enumeration);
    throw;
  }
  if (found && tracing()) log_show(kModule, kInfo, "UNCConnect: Already connected to '%s' .", path);
  // A failed close throws, even when the share was found.
  result = WNetCloseEnum(enumeration);
  if (result != ERROR_SUCCESS) {
    throw std::runtime_error(
        formatMessage("Failed to close enumerated resources, OS error code: %d.", static_cast<int>(result)));
  }
  return found;
}

// Returns true when the mail was sent or sending is switched off, and false when the server or the
// recipients are not configured. Database trouble is thrown.
bool DeviceShare::sendDeviceConnectivityNotification(const DataObjects::TaskDataObject& task, std::string path) {
  unsigned int send = 1;
  sys_getconfignum("SendDeviceNotification", &send, 1);
  // A setting of 0 is a choice and not a failure, hence true. Without the setting, mails are sent.
  if (send == 0) return true;
  const std::string server = settingText("SMTPServer", "");
  if (server.empty()) {
    // The Error is built only to be logged in the usual form and is not thrown, so a missing mail
    // setup does not stop the operator request.
    Error(kModule, kWarning,
          "Could not send network connectivity notification (SMTP server information has not been set).")
        .logShow(nullptr);
    return false;
  }
  const std::string recipients = settingText("ErrorsTo", "");
  if (recipients.empty()) {
    Error(kModule, kWarning, "Could not send network connectivity notification (no recipients specified).")
        .logShow(nullptr);
    return false;
  }
  std::unique_ptr<DatabaseInterfaces::VaultInfoFactory> factory(DatabaseInterfaces::getVaultInfoFactoryInstance(true));
  std::unique_ptr<DatabaseInterfaces::AdministratorInterface> administrator(
      factory ? factory->createAdministratorInterface() : nullptr);
  // Covers both cases, because a missing factory leaves the administrator null as well.
  if (!administrator) {
    throw Error(kModule, kFatal,
                "Failed to connect to the database. Check your configuration and verify that database is running.");
  }
  DataObjects::ComputerDataObject computer;
  // The three lookups form a chain: the task gives the computer, the computer its location, and
  // the location its customer. They cannot be reordered.
  administrator->getComputerByID(task.computerId, computer);
  DataObjects::LocationDataObject location;
  administrator->getCustomerLocationByCustomerLocationID(computer.locationId, location);
  DataObjects::CustomerDataObject customer;
  administrator->getCustomerByCustomerID(location.customerId, customer);

  const std::string subject = "ATTN: Tarnex Software Keldmoor: Request Pending for Device Connectivity";
  const std::string body =
      "This message is issued by the Tarnex Software Keldmoor. Do NOT reply to this message.\n"
      "\n"
      "An [Operator Request] notification has been issued as follows:\n"
      "\n"
      "- Request For:\n"
      "\tCustomer:\t" + customer.name + "\n"
      "\t\tLocation:\t" + location.name + "\n"
      "\t\t\tComputer:\t" + computer.hostName + "\n"
      "\t\t\t\tTask:\t\t" + task.name + "\n"
      "\n"
      "- Request Type:\n"
      "\tConnect/Mount a storage device\n"
      "\n"
      "- Device Path:\n"
      "\t" + path + "\n"
      "\n"
      "- Requested Action:\n"
      "\tPlease connect/mount the requested device path then respond to the\n"
      "\tcorresponding [Operator Request] using the Tarnex Software Keldmoor\n"
      "\tConsole.\n"
      "\n";
  log_show(nullptr, kModule, kInfo, "Sending operator request notfication email to " + recipients + " ...");
  // Writes the log out before the mail call, so the line above is on record even if the mail
  // server keeps the call waiting.
  batutil_FlushLog();
  SendMail::sendMail(server, "", recipients, subject, body, false);
  log_show(kModule, kInfo, "Email sent.");
  // Released before the factory that created it.
  administrator.reset();
  factory.reset();
  return true;
}

}  // namespace VaultUtilities
