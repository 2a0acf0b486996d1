/*
 * Fills a ReplicationSettings from the vault database for one package. The order matters: the
 * package gives the channel id, and the channel gives the two node ids from which the peer is
 * chosen.
 */
#include "jobs/replication_settings.h"

#include <stdexcept>

#include "config/global_setting_helper_adapter.h"
#include "database/database_interfaces.h"
#include "database/db_interface_manager.h"

namespace Replication {

ReplicationSettings::ReplicationSettings(const DataObjects::ReplicationPackage& package) { load(package); }

void ReplicationSettings::load(const DataObjects::ReplicationPackage& source) {
  DatabaseInterfaces::DbInterfaceManager manager;
  DatabaseInterfaces::ReplicationInterface* replication = manager.replicationInterface();
  package = source;
  replication->getReplicationChannel(package.channelId, *this);
  replication->getReplicationNode(firstNodeId, peerNode);
  // peerNode first holds the first node. If that one is local, the second is read over it, and two
  // local nodes raise an error.
  if (peerNode.isLocal) {
    replication->getReplicationNode(secondNodeId, peerNode);
    if (peerNode.isLocal) {
      throw std::runtime_error(
          "Invalid configuration of replication nodes: one must be local and the other must be non-local");
    }
  }
  encrypted = package.encrypted;

  boost::shared_ptr<LVRThrottling::BulkTransferThrottler> limits(
      new LVRThrottling::BulkTransferThrottler(package.channelId));
  // Without limits the pointer is left alone, so a new object's stays empty and callers must test
  // it.
  if (limits->exist()) throttler = limits;

  CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->getGlobalSetting("TransferProtocol", transferProtocol,
                                                                       std::string("ptcp"));
}

}  // namespace Replication
