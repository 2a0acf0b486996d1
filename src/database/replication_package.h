#pragma once
// The record of a replication package: what is replicated over a channel,
// with its mode.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class ReplicationPackage : public DataObject {
 public:
  std::uint32_t channelId = 0;
  std::string name;
  bool enabled = false;
  std::int32_t activeCount = 1;
  bool encrypted = false;
  bool deferred = false;
  std::int32_t replicationMode = 0;  // 0 active, 1 passive, 3 satellite, 255 set before modes existed
  std::string guid;  // the package's GUID text, as the database keeps it
};

}  // namespace DataObjects
