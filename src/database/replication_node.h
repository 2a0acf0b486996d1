#pragma once
// The record of a replication node: one end of a channel, the local vault's
// own or its peer's.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class ReplicationNode : public DataObject {
 public:
  std::string internalAddress;
  std::uint16_t dataPort = 0;
  std::uint16_t commandPort = 0;
  std::string userName;
  std::string domain;
  std::string password;  // in the stored form the database keeps
  std::string externalAddress;
  bool isLocal = false;
  std::string vaultGuid;
  std::uint32_t channelId = 0;
};

}  // namespace DataObjects
