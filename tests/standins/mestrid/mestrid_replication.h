#pragma once
// The replication interface of the stand-in vault database library: the
// channels, nodes and bandwidth limits of the replication tables; the
// packages that carry an object, found from the replication-property tables
// by the object's replication key, and the per-package properties of tasks,
// users and accounts. It keeps no replication directions: every package that
// carries an object answers for each direction.

#include "database/database_interfaces.h"
#include "tests/standins/mestrid/pg_session.h"

namespace mestrid {

class MestridReplication : public DatabaseInterfaces::ReplicationInterface {
 public:
  explicit MestridReplication(const DatabaseInterfaces::DatabaseConfiguration& configuration)
      : session_(configuration) {}

  void prepareReplication(bool) override {}

  // Each entry named by the GUID of a package becomes the object's row of
  // that package (index 0 the flag, index 1 a task's mode). The record's own
  // flag has no row; the object's old Replicated column is left to the
  // upgrade. The other arguments play no part here.
  bool updateTaskReplProperties(const DataObjects::TaskDataObject& task, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t) override;
  bool updateUserReplProperties(const DataObjects::UserDataObject& user, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t) override;
  bool updateVaultAccountReplProperties(const DataObjects::VaultAccountDataObject& account, std::int32_t, std::int32_t,
                                        std::int32_t, std::int32_t) override;

  // Packages in id order; none for a key of no known kind or no object.
  void getObjectReplicationPackages(const std::string& key, DataObjects::ReplicationDirection direction,
                                    std::vector<DataObjects::ReplicationPackage>& packages) override;

  // Rows of ReplicationEvent for the channels that carry the task
  // (mestrid_secondary.cpp); true when one was added.
  bool addReplicationEvent(const DataObjects::TaskDataObject& task, std::int32_t arg1, std::int32_t arg2,
                           std::int32_t arg3, DataObjects::ReplicationDirection direction) override;
  bool getReplicationChannel(std::uint32_t channelId, DataObjects::ReplicationChannel& channel) override;
  bool getReplicationNode(std::uint32_t nodeId, DataObjects::ReplicationNode& node) override;
  // Rows in id order; times of day come back as stored, as UTC.
  void getReplicationThrottling(std::uint32_t channelId,
                                std::vector<DataObjects::ReplicationThrottling>& rows) override;

 private:
  bool updateProperties(const char* table, const DataObjects::DataObject& record, bool withMode);

  PgSession session_;
};

// The replication properties of one object row: one entry per package
// row, named by the package's GUID text, in package order.
void readReplicationProperties(PgSession& session, const char* table, std::uint32_t objectId, bool withMode,
                               DataObjects::DataObject& record);

}  // namespace mestrid
