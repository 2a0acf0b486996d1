#pragma once
// VaultUtilities::DeviceShare: one connection of this machine to a network
// share (\\machine\share), made with given, default or the process's own
// credentials, retried while the path or name cannot be found, or made with
// an operator's help; ended when the object ends. DeviceShareAttempt makes
// one attempt only. One thread uses a share at a time.
//
// Passwords are always given in their stored, enciphered form; they are
// deciphered only for the connection call and never logged.

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include "database/task_data_object.h"
#include "storage_io/file_operation_retry.h"

namespace VaultUtilities {

class DeviceShare : private boost::noncopyable {
 public:
  // Also makes the process's DeviceShareManager, which reads the log level.
  DeviceShare();
  // Disconnects; never raises.
  virtual ~DeviceShare();

  // Connects `path`'s share, retrying "path/name not found" by the rules of
  // the settings; false when it could not (the error is logged).
  virtual bool connect(const std::string& path, const std::string& user, const std::string& password);
  // Connects, and after each failure asks the operator for other
  // credentials (and with `permanent`, another share, written into `path`)
  // until it connects; raises the last error when the operator declines.
  void connectWithPrompt(const DataObjects::TaskDataObject* task, std::string& path, const std::string& user,
                         const std::string& password, bool* permanent);
  void disconnect();
  static void disconnect(const char* path);  // does nothing

  bool isConnected() const { return connected; }
  std::string getSharename() const { return shareName; }

  // Whether this machine has a connection to the share of `path` (the whole
  // share name); std::runtime_error for a null path or a failed listing.
  static bool isShareAlreadyConected(const char* path);
  // Mails the operators ("ErrorsTo" through "SMTPServer") to make `path`
  // reachable for `task`; true when sent or not wanted ("SendDeviceNotification" 0).
  static bool sendDeviceConnectivityNotification(const DataObjects::TaskDataObject& task, std::string path);

 protected:
  // One attempt: true when connected, else VaultUtilities::Error (module 1,
  // 4099: the system's text and the share name). `result` gets the OS code.
  bool netAddConnection(const std::string& path, const std::string& user, const std::string& password,
                        unsigned long& result);

 private:
  bool connected = false;
  std::string shareName;  // "\\machine\share" of the last attempt
};

class DeviceShareAttempt : public DeviceShare {
 public:
  // One attempt; its error goes to the caller.
  bool connect(const std::string& path, const std::string& user, const std::string& password) override;
};

}  // namespace VaultUtilities

namespace VaultStorageApi {

// 53, ERROR_BAD_NETPATH: "NumRetriesOnBadNetPath" (16), "BadNetPathWaitSeconds" (5).
class FileBadNetPathRetry : public FileOperationRetry {
 public:
  explicit FileBadNetPathRetry(const std::string& operationName);
};

// 67, ERROR_BAD_NET_NAME: "NumRetriesOnBadNetName" (16), "BadNetNameWaitSeconds" (5).
class FileBadNetNameRetry : public FileOperationRetry {
 public:
  explicit FileBadNetNameRetry(const std::string& operationName);
};

}  // namespace VaultStorageApi
