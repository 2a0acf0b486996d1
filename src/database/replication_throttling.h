#pragma once
// One bandwidth limit of a replication channel: a weekly window with the
// highest rate allowed inside it.

#include <cstdint>

#include "database/data_object.h"
#include "foundation/iso_time.h"

namespace DataObjects {

class ReplicationThrottling : public DataObject {
 public:
  // Whether the window holds at local time `now` on `weekday` (0 Sunday, as
  // tm_wday). Only the time of day of start and end counts. A window whose
  // start and end fall at the same time covers its whole weekday, whatever
  // its limit; any other window needs a limit above 0, and its bounds are
  // outside it.
  bool isActive(const isotime& now, std::int32_t weekday) const;

  std::int32_t channelId = 0;
  std::uint32_t maxBandwidthKbps = 0;
  std::int32_t weekDay = 0;  // 0-6, 0 Sunday
  isotime start;
  isotime end;
};

}  // namespace DataObjects
