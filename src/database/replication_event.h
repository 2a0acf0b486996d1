#pragma once
// The record of one replication event: a change waiting to be replicated.

#include <cstdint>
#include <string>

#include "database/data_object.h"
#include "foundation/iso_time.h"

namespace DataObjects {

class ReplicationEvent : public DataObject {
 public:
  ReplicationEvent() = default;
  ReplicationEvent(const ReplicationEvent&) = default;
  ReplicationEvent& operator=(const ReplicationEvent&) = default;
  ~ReplicationEvent() override = default;

  std::string replicationToken;  // as the vault writes it
  isotime eventTime;
  bool recursive = false;
  bool processed = false;
  isotime processedAt;
  std::int32_t retryCount = 0;
  std::int32_t status = 1;
  std::string result;          // not carried by the management protocol
  std::int32_t channelId = 0;  // not carried
  std::int32_t eventType = 1;
  std::int32_t recursionLevel = -1;  // not carried
};

}  // namespace DataObjects
