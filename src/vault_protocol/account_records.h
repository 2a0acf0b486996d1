#pragma once
// A vault's accounts and their users as the management protocol carries
// them, the property-set list that accounts and tasks share, and their
// conversion into the database's data objects.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "database/user_data_object.h"
#include "database/vault_account_data_object.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

// Values are decimal numbers as text. Key 1 an operating mode, key 3 the
// replication type the set applies to.
struct DIVAPropertySet {
  std::string name;
  std::map<unsigned, std::string> properties;
};
using DIVAPropertySets = std::vector<DIVAPropertySet>;

struct DIVAAccount {
  std::string workPath;  // to vaults before protocol 5700 only
  std::string raidPath;  // likewise
  DIVAPropertySets propertySets;
  std::uint32_t id = 0;
  std::uint32_t locationId = 0;
  std::uint32_t vaultId = 0;
  std::string firstText;  // the vault's; carried
  std::string name;
  std::string description;
  std::string archivePath;
  std::uint32_t active = 0;
  std::string secondText, thirdText;  // the vault's; carried
  std::string secondaryGroup;
  std::uint32_t operatingMode = 0;
};

struct DIVAAccountUser {
  std::string workPath;  // to vaults before protocol 5700 only
  std::string raidPath;  // likewise
  std::uint32_t id = 0;
  std::uint32_t accountId = 0;
  std::string name;
  std::string password;  // in the caller's form; never logged
  std::string description;
  std::uint32_t active = 0;
  std::string archivePath;
  std::uint32_t restrictionType = DataObjects::UserDataObject::NoRestriction;
  std::string restrictionValue;
  std::string secondaryGroup;
};

struct DIVAPassword {
  std::string password;
};

// The sets as a data object's property container, which they replace.
void toReplicationProperties(const DIVAPropertySets& sets, std::list<DataObjects::ReplicationProperty>& properties);

// Field by field; what the record does not carry stays as it was.
void toDataObject(const DIVAAccount& account, DataObjects::VaultAccountDataObject& object);
void toDataObject(const DIVAAccountUser& user, DataObjects::UserDataObject& object);

// The operating mode an account or task sends to a vault of protocol 5705
// to 5721, which takes no property-set list: key 1 of the first set (0
// without one), or the record's own field when it has no set.
// boost::bad_lexical_cast for a value that is not a number.
std::uint32_t operatingModeToSend(const DIVAPropertySets& sets, std::uint32_t ownMode);

namespace RPCXDR {

// Count, then per set its name, its entry count and key-value pairs in key
// order. The decoder empties the vector; of two entries with one key the
// first is kept.
void encode(XDRWriter& writer, const DIVAPropertySets& sets);
void decode(XDRReader& reader, DIVAPropertySets& sets);

// The table, then the operating mode from protocol 5705 on (taken from
// the first property set up to 5721).
void encode(XDRWriter& writer, const DIVAAccount& account);
void decode(XDRReader& reader, DIVAAccount& account);

template <>
struct XdrFields<DIVAAccount> {
  static const auto& fields() {
    using R = DIVAAccount;
    static const auto table = std::make_tuple(
        field(&R::id), field(&R::locationId), field(&R::vaultId), field(&R::firstText), field(&R::name),
        field(&R::description), field(&R::workPath, 0, 5700), field(&R::raidPath, 0, 5700), field(&R::archivePath),
        field(&R::active), field(&R::secondText, 4110), field(&R::thirdText, 4110), field(&R::secondaryGroup, 5500),
        field(&R::propertySets, 5722));
    return table;
  }
};

template <>
struct XdrFields<DIVAAccountUser> {
  static const auto& fields() {
    using R = DIVAAccountUser;
    static const auto table = std::make_tuple(
        field(&R::id), field(&R::accountId), field(&R::name), field(&R::password), field(&R::description),
        field(&R::active), field(&R::workPath, 0, 5700), field(&R::raidPath, 0, 5700), field(&R::archivePath),
        field(&R::restrictionType), field(&R::restrictionValue), field(&R::secondaryGroup, 5500));
    return table;
  }
};

}  // namespace RPCXDR
}  // namespace DIVA
