/*
 * Keeps a record's replication properties as text in a list of named entries and converts them on
 * the way in and out. Getters and setters share one lookup rule, the first entry with the exact
 * name, so a getter finds what a setter wrote. The record's own flag lives outside that list and
 * is set through the null GUID.
 */
#include "database/data_object.h"

#include <boost/lexical_cast.hpp>

#include "foundation/guid_gen.h"

namespace DataObjects {
namespace {

// The text under `index` of the first entry named `name`; null when none.
const std::string* findValue(const std::list<ReplicationProperty>& properties, const std::string& name,
                             std::int32_t index) {
  for (const ReplicationProperty& property : properties) {
    if (property.name != name) continue;
    auto value = property.values.find(index);
    // The search ends at the first match even when that entry lacks the index, so a later
    // duplicate never supplies the value.
    return value == property.values.end() ? nullptr : &value->second;
  }
  return nullptr;
}

void setValue(std::list<ReplicationProperty>& properties, const std::string& name, std::int32_t index,
              const std::string& text) {
  for (ReplicationProperty& property : properties) {
    if (property.name == name) {
      property.values[index] = text;
      return;
    }
  }
  properties.push_back(ReplicationProperty{name, {{index, text}}});
}

}  // namespace

bool DataObject::getReplicationProperty(const std::string& name, std::int32_t index, bool defaultValue) const {
  const std::string* text = findValue(replicationProperties, name, index);
  return text ? boost::lexical_cast<bool>(*text) : defaultValue;
}

std::int32_t DataObject::getReplicationProperty(const std::string& name, std::int32_t index,
                                                std::int32_t defaultValue) const {
  const std::string* text = findValue(replicationProperties, name, index);
  return text ? boost::lexical_cast<std::int32_t>(*text) : defaultValue;
}

void DataObject::setReplicationProperty(const std::string& name, std::int32_t index, bool value) {
  // Digits, because lexical_cast to bool rejects words such as "true".
  setValue(replicationProperties, name, index, value ? "1" : "0");
}

void DataObject::setReplicationProperty(const std::string& name, std::int32_t index, std::int32_t value) {
  setValue(replicationProperties, name, index, std::to_string(value));
}

void DataObject::setReplicatedForPackage(const std::string& packageGuid, bool value) {
  // This compares exact text, so a null GUID written in braces would become an ordinary list
  // entry.
  if (packageGuid == GUIDGen::getNullGUID()) {
    replicated = value ? 1 : 0;
  } else {
    setReplicationProperty(packageGuid, 0, value);
  }
}

}  // namespace DataObjects
