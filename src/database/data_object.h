#pragma once
// The common base of the vault database's records: plain values, filled by
// the vault database library and the vault protocol client and copied freely.
// The records derive from DataObject and keep the implicit copy, assignment
// and (virtual) destructor, all inline, so every library compiles one layout.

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

  // Index `index` of the first entry named exactly `name`, converted with
  // boost::lexical_cast (boost::bad_lexical_cast when it does not convert);
  // `defaultValue` without such an entry or index.
  bool getReplicationProperty(const std::string& name, std::int32_t index, bool defaultValue) const;
  std::int32_t getReplicationProperty(const std::string& name, std::int32_t index, std::int32_t defaultValue) const;
  // Sets index `index` of the first entry named `name` ("0"/"1", decimal),
  // appending an entry with that one index when there is none.
  void setReplicationProperty(const std::string& name, std::int32_t index, bool value);
  void setReplicationProperty(const std::string& name, std::int32_t index, std::int32_t value);
  // The null GUID's package is the record's own flag; others are index 0.
  void setReplicatedForPackage(const std::string& packageGuid, bool value);

  std::uint32_t id = 0;  // the row's id; 0 for a record not yet stored
  std::list<ReplicationProperty> replicationProperties;
  std::int32_t replicated = 0;  // the row's own replicated flag
};

}  // namespace DataObjects
