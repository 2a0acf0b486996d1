#pragma once
// The connection policies of the storage areas. Online (primary) locations
// need credentials, given or stored, and are connected without asking
// anybody; secondary and archive locations may ask the operator for other
// credentials (the secondary policy also for another share). Stateless.

#include "storage_locations/abstract_connection_policy.h"

namespace StorageGroupsLocations {

class PrimaryStorageConnectionPolicy : public AbstractConnectionPolicy {
 public:
  // No user given and none stored: std::runtime_error "Could not find
  // credentials for connecting primary path '%s'"; a failed connection:
  // "Could not connect with current credentials to primary path '%s'".
  boost::shared_ptr<VaultUtilities::DeviceShare> connect(std::string& path, const std::string& user,
                                                         const std::string& password, bool* permanent) override;

 protected:
  boost::shared_ptr<VaultUtilities::DeviceShare> connectWith(VaultUtilities::DeviceShare* share, const std::string& path,
                                                             const std::string& user, const std::string& password,
                                                             bool singleAttempt);
};

// One attempt, whose VaultUtilities::Error goes to the caller; for host programs.
class PSConnectionAttemptPolicy : public PrimaryStorageConnectionPolicy {
 public:
  boost::shared_ptr<VaultUtilities::DeviceShare> connect(std::string& path, const std::string& user,
                                                         const std::string& password, bool* permanent) override;
};

class SecondaryStorageConnectionPolicy : public AbstractConnectionPolicy {
 public:
  boost::shared_ptr<VaultUtilities::DeviceShare> connect(std::string& path, const std::string& user,
                                                         const std::string& password, bool* permanent) override;
};

// As the secondary policy, but the operator is never offered another share.
class ArchiveStorageConnectionPolicy : public AbstractConnectionPolicy {
 public:
  boost::shared_ptr<VaultUtilities::DeviceShare> connect(std::string& path, const std::string& user,
                                                         const std::string& password, bool* permanent) override;
};

}  // namespace StorageGroupsLocations
