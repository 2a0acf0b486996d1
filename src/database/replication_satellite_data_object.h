#pragma once
// The record of a satellite vault as its base vault keeps it.

#include <cstdint>
#include <string>

#include "database/data_object.h"
#include "foundation/iso_time.h"

namespace DataObjects {

class ReplicationSatelliteDataObject : public DataObject {
 public:
  enum SatelliteMode : std::int32_t { Regular = 0, Disconnected = 1 };

  explicit ReplicationSatelliteDataObject(std::int32_t satelliteId = 0, std::int32_t customerId = 0,
                                          std::int32_t replicationPackageId = 0)
      : customerId(customerId), replicationPackageId(replicationPackageId) {
    id = static_cast<std::uint32_t>(satelliteId);
  }
  ReplicationSatelliteDataObject(const ReplicationSatelliteDataObject&) = default;
  ReplicationSatelliteDataObject& operator=(const ReplicationSatelliteDataObject&) = default;
  ~ReplicationSatelliteDataObject() override = default;

  std::int32_t customerId;
  std::string hostnames;
  std::uint16_t udtPort = 0;
  std::string otrk;  // one-time replication key shared with the base vault
  isotime otrkExpiry;
  std::string svRequest;  // the satellite's creation request text
  isotime lastHeartbeat;
  std::int32_t heartbeatInterval = 5;
  std::string heartbeatPayload;
  // 1 normal replication, 2 no replication, 3 bypass the satellite, 4 restore
  // only, 5 replicate customer data only.
  std::int32_t backupOption = 1;
  std::int32_t safesetPolicy = -1;
  std::int32_t retentionDays = -1;
  std::int32_t retentionCopies = -1;
  isotime dateInstalled;
  isotime dateUpgraded;
  std::int32_t disableReplication = 0;  // nonzero: replication of the satellite is off
  std::int32_t encryptionType = 0;
  std::int32_t retryCount = 96;
  std::int32_t retryTimeoutMin = 5;  // minutes between retries
  std::string transferProtocol = "PTCP";
  std::int32_t replicationPackageId;
  std::string vaultGuid;  // the satellite vault's GUID text
  std::int32_t storageQuota = -1;
  std::int32_t allowSatelliteSettings = 0;  // 0 no, 1 pending, 2 yes
  SatelliteMode satelliteMode = Regular;
  std::string statistics;
};

}  // namespace DataObjects
