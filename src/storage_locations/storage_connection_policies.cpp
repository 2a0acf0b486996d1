/*
 * Connects storage paths to their shares, with one policy class for each kind of storage. The two
 * primary policies go through connectWith, which throws when credentials are missing or the
 * connection fails. The secondary and archive policies go through connectPrompting, which leaves
 * the connecting to networkPathConnect with prompts allowed. In both ways a user name given by the
 * caller is used as it stands, and stored credentials are looked up only when it is empty.
 */
#include "storage_locations/storage_connection_policies.h"

#include <stdexcept>

#include "foundation/error.h"
#include "storage_locations/network_path_connect.h"
#include "storage_locations/share_credentials.h"

namespace StorageGroupsLocations {

namespace {

// With prompts allowed, through networkPathConnect.
boost::shared_ptr<VaultUtilities::DeviceShare> connectPrompting(DataObjects::StorageGroupType area, std::string& path,
                                                                const std::string& user, const std::string& password,
                                                                bool* permanent) {
  std::string account = user;
  std::string stored = password;
  // The result of the lookup is not checked: unlike in connectWith, finding nothing does not end
  // the attempt, and networkPathConnect is called with whatever the two strings then hold.
  if (account.empty()) lookupShareCredentials(area, VFileName(path), account, stored);
  boost::shared_ptr<VaultUtilities::DeviceShare> share(new VaultUtilities::DeviceShare);
  networkPathConnect(nullptr, area, path, *share, account.c_str(), stored.c_str(), true, permanent);
  return share;
}

}  // namespace

boost::shared_ptr<VaultUtilities::DeviceShare> PrimaryStorageConnectionPolicy::connectWith(
    VaultUtilities::DeviceShare* made, const std::string& path, const std::string& user, const std::string& password,
    bool singleAttempt) {
  // Takes ownership of `made` before anything can throw, so the share is freed when the lookup or
  // the connection fails. The caller must not delete it.
  boost::shared_ptr<VaultUtilities::DeviceShare> share(made);
  std::string account = user;
  std::string stored = password;
  // The lookup runs only for an empty user name. A given name goes with the given password, even
  // an empty one, and then no stored credentials are needed.
  if (account.empty() && !lookupShareCredentials(DataObjects::OnlineStorageGroup, VFileName(path), account, stored)) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Could not find credentials for connecting primary path '%s'", path.c_str()));
  }
  if (!share->connect(path, account, stored)) {
    throw std::runtime_error(
        singleAttempt
            ? VaultUtilities::formatMessage("Attempt failed to connect with current credentials to primary path '%s'",
                                            path.c_str())
            : VaultUtilities::formatMessage("Could not connect with current credentials to primary path '%s'",
                                            path.c_str()));
  }
  return share;
}

boost::shared_ptr<VaultUtilities::DeviceShare> PrimaryStorageConnectionPolicy::connect(std::string& path,
                                                                                       const std::string& user,
                                                                                       const std::string& password,
                                                                                       bool*) {
  // The unnamed last parameter is not used, so a caller's flag for a permanent connection keeps
  // its value here.
  return connectWith(new VaultUtilities::DeviceShare, path, user, password, false);
}

boost::shared_ptr<VaultUtilities::DeviceShare> PSConnectionAttemptPolicy::connect(std::string& path,
                                                                                  const std::string& user,
                                                                                  const std::string& password, bool*) {
  // Differs from the primary policy in the type of share it creates and in the error text chosen
  // by `true`.
  return connectWith(new VaultUtilities::DeviceShareAttempt, path, user, password, true);
}

boost::shared_ptr<VaultUtilities::DeviceShare> SecondaryStorageConnectionPolicy::connect(std::string& path,
                                                                                         const std::string& user,
                                                                                         const std::string& password,
                                                                                         bool* permanent) {
  // The only one of these policies that hands the caller's `permanent` pointer on to
  // networkPathConnect.
  return connectPrompting(DataObjects::SecondaryStorageGroup, path, user, password, permanent);
}

boost::shared_ptr<VaultUtilities::DeviceShare> ArchiveStorageConnectionPolicy::connect(std::string& path,
                                                                                       const std::string& user,
                                                                                       const std::string& password,
                                                                                       bool*) {
  // Passes null for `permanent`, so a flag supplied by the caller is neither read nor set.
  return connectPrompting(DataObjects::ArchiveStorageGroup, path, user, password, nullptr);
}

}  // namespace StorageGroupsLocations
