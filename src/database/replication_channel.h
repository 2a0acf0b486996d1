#pragma once
// The record of a replication channel: the link between two nodes over
// which packages travel.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class ReplicationChannel : public DataObject {
 public:
  std::string name;
  std::uint32_t firstNodeId = 0;
  std::uint32_t secondNodeId = 0;
  bool enabled = false;
  std::uint32_t satelliteId = 0;  // set when the channel serves a satellite
};

}  // namespace DataObjects
