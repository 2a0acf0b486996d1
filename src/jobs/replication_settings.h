#pragma once
// What one replication package needs at run time, read from the vault
// database: its channel (the base), the package, the peer node, whether the
// transfer is enciphered, the channel's bandwidth throttler and the transfer
// protocol's name.

#include <string>

#include <boost/shared_ptr.hpp>

#include "database/replication_channel.h"
#include "database/replication_node.h"
#include "database/replication_package.h"
#include "jobs/bulk_transfer_throttler.h"

namespace Replication {

class ReplicationSettings : public DataObjects::ReplicationChannel {
 public:
  // Empty: no channel, package or node, enciphered, no throttler, no protocol.
  ReplicationSettings() = default;
  // Reads the package's channel, its peer node, the channel's limits and
  // "TransferProtocol"; database failures pass through.
  explicit ReplicationSettings(const DataObjects::ReplicationPackage& package);
  // Copies share one throttler.
  ReplicationSettings(const ReplicationSettings&) = default;
  ReplicationSettings& operator=(const ReplicationSettings&) = default;
  ~ReplicationSettings() override = default;

  DataObjects::ReplicationPackage package;
  DataObjects::ReplicationNode peerNode;  // the channel's node that is not local
  bool encrypted = true;
  boost::shared_ptr<LVRThrottling::BulkTransferThrottler> throttler;  // empty when the channel has no limits
  std::string transferProtocol;

 protected:
  void load(const DataObjects::ReplicationPackage& package);
};

}  // namespace Replication
