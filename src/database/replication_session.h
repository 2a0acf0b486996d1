#pragma once
// The record of one replication session: one run of a replication package
// with its counters, as a vault reports it.

#include <cstdint>
#include <string>

#include "database/data_object.h"
#include "foundation/guid_gen.h"
#include "foundation/iso_time.h"

namespace DataObjects {

// A session's state; the codes are the vault's and travel as a word.
enum ReplicationStatus : std::int32_t {};

class ReplicationSession : public DataObject {
 public:
  explicit ReplicationSession(std::int32_t sessionId = 0, std::int32_t packageId = 0) : packageId(packageId) {
    id = static_cast<std::uint32_t>(sessionId);
  }
  // Copies keep every field, the counters included, so lists hand over
  // what the vault sent.
  ReplicationSession(const ReplicationSession&) = default;
  ReplicationSession& operator=(const ReplicationSession&) = default;
  ~ReplicationSession() override = default;

  std::int32_t packageId;
  std::int32_t totalReplicated = 0;
  std::int32_t replicated = 0;
  std::int64_t traffic = 0;  // data transferred
  isotime startTime;
  std::int32_t currentStatus = 255;  // a ReplicationStatus code
  std::string lastMessage;
  std::string sessionGuid = GUIDGen::getNullGUID();
  std::string topObject;
};

}  // namespace DataObjects
