/*
 * Gets a storage path ready for use, branching on whether it is a UNC path. A path that is not UNC
 * goes to a wait loop that can mail and ask an operator; a UNC path is connected through the
 * caller's share object unless the machine has the connection already. Credentials from the caller
 * come before those stored in the area, and prompting decides whether a person may replace them.
 */
#include "storage_locations/network_path_connect.h"

#include <strings.h>

#include <stdexcept>

#include "foundation/error.h"
#include "foundation/file_name.h"
#include "logging/log_show.h"
#include "platform/file_system.h"
#include "storage_locations/oper_request.h"
#include "storage_locations/share_credentials.h"

namespace StorageGroupsLocations {

namespace {

constexpr int kJobModule = 60;
constexpr int kInfo = 4097;

void waitForDevice(const DataObjects::TaskDataObject* task, const std::string& path, const std::string& device,
                   bool allowPrompts) {
  // Kept across rounds so that one successful mail is enough. If sending returns false, the next
  // round tries again.
  bool mailed = false;
  for (;;) {
    // The drive number runs from 0 for A to 25 for Z, so "D:" gives 3 and returns at once; -1
    // means the text has no drive letter.
    if (PathGetDriveNumberA(device.c_str()) >= 0) return;
    if (!allowPrompts) throw std::runtime_error("The foreign device is not available.");
    if (task && !mailed) {
      log_show(kJobModule, kInfo, "networkPathConnect: Sending device connectivity email for '%s'", path.c_str());
      mailed = VaultUtilities::DeviceShare::sendDeviceConnectivityNotification(*task, path);
    }
    log_show(kJobModule, kInfo, "networkPathConnect: Sending operator request for '%s'", path.c_str());
    char answer[128] = {};
    const std::string question = "Could not access " + path + ". Make sure the device is connected and ready.\n";
    sys_operRequest(SYS_OPEREQ_RESPONSE, question.c_str(), "Try again,Cancel", 0, answer, sizeof answer, 0);
    // Only "Try again", in any case, continues the loop. The buffer starts zeroed, so an answer
    // left empty counts as a refusal, just like "Cancel".
    if (strcasecmp(answer, "Try again") != 0) throw std::runtime_error("The foreign device is not available.");
  }
}

}  // namespace

void networkPathConnect(const DataObjects::TaskDataObject* task, DataObjects::StorageGroupType area, std::string& path,
                        VaultUtilities::DeviceShare& share, const char* user, const char* password, bool allowPrompts,
                        bool* permanent) {
  const std::string device = VFileName::getDevice(path);
  if (!VFileName::isUNC(path)) {
    waitForDevice(task, path, device, allowPrompts);
    return;
  }
  // `share` is left untouched here, so it does not own the connection and will not end it.
  if (VaultUtilities::DeviceShare::isShareAlreadyConected(device.c_str())) return;
  std::string account = user ? user : "";
  std::string stored = password ? password : "";
  // A given user name skips the lookup and keeps the given password. With no name, a match
  // replaces both values. `found` can be true with an empty account, as a matching location that
  // is not of the UNC kind yields empty credentials.
  const bool found = !account.empty() || lookupShareCredentials(area, VFileName(device), account, stored);
  // Missing credentials are no obstacle on this branch, because the operator can supply them after
  // a failed attempt.
  if (allowPrompts) {
    std::string chosen = device;
    share.connectWithPrompt(task, chosen, account, stored, permanent);
    if (chosen != device) VFileName::setMachineAndShare(path, chosen);
    return;
  }
  if (!found) {
    throw std::runtime_error(VaultUtilities::formatMessage(
        "Requesting to connect the UNC device '%s' but no suitable credentials were given or found in the storage "
        "location.",
        device.c_str()));
  }
  // A failure has been logged by connect.
  share.connect(device, account, stored);
}

void networkPathConnect(const DataObjects::TaskDataObject* task, DataObjects::StorageGroupType area, const char* path,
                        VaultUtilities::DeviceShare& share, const char* user, const char* password, bool allowPrompts) {
  std::string copy(path ? path : "");
  networkPathConnect(task, area, copy, share, user, password, allowPrompts, nullptr);
}

}  // namespace StorageGroupsLocations
