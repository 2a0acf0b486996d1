#pragma once
// The common base of the vault database's records: plain values, filled by
// the vault database library and the vault protocol client and copied freely.

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace DataObjects {

// The properties of a row under one replication package: index 0 the
// replicated flag ("0" or "1"), index 1 a task's operating mode.
struct ReplicationProperty {
  std::string name;  // the package's GUID text
  std::map<std::int32_t, std::string> values;
};

class DataObject {
 public:
  DataObject() = default;
  DataObject(const DataObject&) = default;
  DataObject& operator=(const DataObject&) = default;
  virtual ~DataObject() = default;

  std::uint32_t id = 0;  // the row's id; 0 for a record not yet stored
  std::list<ReplicationProperty> replicationProperties;
  std::int32_t replicated = 0;  // the row's own replicated flag
};

}  // namespace DataObjects
