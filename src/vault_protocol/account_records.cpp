/*
 * Moves accounts, their users and property-set lists between the vault's wire format and the
 * database's data objects. The wire layout depends on the protocol version held by the reader or
 * writer: the field tables gate most members, while the encode and decode here add the account's
 * operating mode after the table. The property-set coding and operatingModeToSend are shared with
 * the task records, so a change here also alters what tasks send.
 */
#include "vault_protocol/account_records.h"

#include <boost/lexical_cast.hpp>

#include "foundation/checked_cast.h"

namespace DIVA {

namespace {

constexpr unsigned kOperatingModeKey = 1;
// Vaults of these protocol versions take the operating mode without the list.
constexpr std::uint32_t kOperatingModeFrom = 5705;
constexpr std::uint32_t kPropertySetsFrom = 5722;

}  // namespace

// Only the first set is consulted. With a first set holding key 1 as "2" and an own mode of 7 the
// result is 2; if that set lacks key 1 the result is 0, not 7; with no sets at all it is 7.
std::uint32_t operatingModeToSend(const DIVAPropertySets& sets, std::uint32_t ownMode) {
  if (sets.empty()) return ownMode;
  const auto found = sets.front().properties.find(kOperatingModeKey);
  return found == sets.front().properties.end() ? 0 : boost::lexical_cast<std::uint32_t>(found->second);
}

void toReplicationProperties(const DIVAPropertySets& sets, std::list<DataObjects::ReplicationProperty>& properties) {
  properties.clear();
  for (const DIVAPropertySet& set : sets) {
    DataObjects::ReplicationProperty property;
    property.name = set.name;
    for (const auto& entry : set.properties) property.values.emplace(static_cast<std::int32_t>(entry.first), entry.second);
    properties.push_back(std::move(property));
  }
}

// The two old paths, secondText and thirdText have no counterpart in the object and are left
// behind. The mode copied is the record's own field, not key 1 of a property set.
void toDataObject(const DIVAAccount& account, DataObjects::VaultAccountDataObject& object) {
  object.id = account.id;
  object.customerLocationId = account.locationId;
  object.vaultId = account.vaultId;
  object.shortName = account.name;
  object.extraText = account.firstText;
  object.description = account.description;
  object.archiveGroup = account.archivePath;
  object.secondaryGroup = account.secondaryGroup;
  object.isActive = account.active;
  object.operatingMode = account.operatingMode;
  toReplicationProperties(account.propertySets, object.replicationProperties);
}

// The password is copied unchanged; no enciphering happens here.
void toDataObject(const DIVAAccountUser& user, DataObjects::UserDataObject& object) {
  object.id = user.id;
  object.vaultAccountId = user.accountId;
  object.name = user.name;
  object.password = user.password;
  object.description = user.description;
  object.archiveGroup = user.archivePath;
  object.isActive = user.active;
  object.restrictionTypeId = user.restrictionType;
  object.restrictionValue = user.restrictionValue;
  object.secondaryGroup = user.secondaryGroup;
}

namespace RPCXDR {

void encode(XDRWriter& writer, const DIVAPropertySets& sets) {
  encode(writer, CHECKED_CAST(std::uint32_t, sets.size()));
  for (const DIVAPropertySet& set : sets) {
    encode(writer, set.name);
    encode(writer, CHECKED_CAST(std::uint32_t, set.properties.size()));
    for (const auto& entry : set.properties) {
      encode(writer, static_cast<std::uint32_t>(entry.first));
      encode(writer, entry.second);
    }
  }
}

void decode(XDRReader& reader, DIVAPropertySets& sets) {
  sets.clear();
  // A set is at least its name's length and its entry count.
  const std::uint32_t count = decodeCount(reader, 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    DIVAPropertySet set;
    decode(reader, set.name);
    // An entry takes at least its key and its value's length, four bytes each.
    const std::uint32_t entries = decodeCount(reader, 8);
    for (std::uint32_t j = 0; j < entries; ++j) {
      std::uint32_t key = 0;
      std::string value;
      decode(reader, key);
      decode(reader, value);
      // A repeated key is still read in full, which keeps the reader in step, but emplace leaves
      // the earlier value in place.
      set.properties.emplace(key, std::move(value));
    }
    sets.push_back(std::move(set));
  }
}

// From 5722 the table has already written the list, so the own mode follows it unaltered. At 5710,
// which has no list, a first set with key 1 as "2" makes this write 2 whatever the own mode is.
// Before 5705 nothing follows the table.
void encode(XDRWriter& writer, const DIVAAccount& account) {
  encodeFields(writer, account);
  const std::uint32_t v = writer.version();
  if (v >= kPropertySetsFrom)
    encode(writer, account.operatingMode);
  else if (v >= kOperatingModeFrom)
    encode(writer, operatingModeToSend(account.propertySets, account.operatingMode));
}

// Below 5705 the mode keeps the value it had before the call, so a reused record carries its old
// one over.
void decode(XDRReader& reader, DIVAAccount& account) {
  decodeFields(reader, account);
  if (reader.version() >= kOperatingModeFrom) decode(reader, account.operatingMode);
}

}  // namespace RPCXDR
}  // namespace DIVA
