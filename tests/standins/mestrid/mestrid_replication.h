#pragma once
// The replication interface of the stand-in vault database library: the
// channels, nodes and bandwidth limits of the replication tables.

#include "database/database_interfaces.h"
#include "tests/standins/mestrid/pg_session.h"

namespace mestrid {

class MestridReplication : public DatabaseInterfaces::ReplicationInterface {
 public:
  explicit MestridReplication(const DatabaseInterfaces::DatabaseConfiguration& configuration)
      : session_(configuration) {}

  // Nothing to prepare here.
  void prepareReplication(bool) override {}

  bool getReplicationChannel(std::uint32_t channelId, DataObjects::ReplicationChannel& channel) override;
  bool getReplicationNode(std::uint32_t nodeId, DataObjects::ReplicationNode& node) override;
  // Times of day come back as stored, as UTC.
  void getReplicationThrottling(std::uint32_t channelId,
                                std::vector<DataObjects::ReplicationThrottling>& rows) override;

 private:
  PgSession session_;
};

}  // namespace mestrid
