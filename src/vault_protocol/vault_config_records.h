#pragma once
// The records of a vault's own configuration and state: the server
// configuration (procedures 26 and 27), the vault database configuration,
// the services, the maintenance switch, the queues, the logical names and
// the default credentials of the storage shares.

#include <boost/tuple/tuple.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "foundation/iso_time.h"
#include "storage_locations/user_credentials.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

// Procedure 26's reply and 27's argument. The fields' meaning is the
// vault's; the client carries them.
struct DIVAGetServerConfigReply {
  std::int32_t resultWord = -1;
  // Lines "name=value", each ending with a line feed.
  std::string settingsText;
  std::uint32_t number1 = 0;
  std::string text2, text3, text4, text5, text6;
  std::uint32_t number2 = 0;
  std::uint32_t number3 = 0;
  std::string text7;
  std::string text8;
  std::string text9, text10, text11, text12, text13, text14;
  std::uint32_t number4 = 0;
  std::string text15, text16, text17, text18, text19, text20, text21, text22;
  std::uint32_t number5 = 0;
  std::uint32_t number6 = 0;
  std::uint32_t number7 = 0;
  std::uint32_t number8 = 0;
  std::vector<std::string> textList;
  std::uint32_t number9 = 0;
};

struct DIVAVaultDBConfig {
  std::uint32_t number1 = 0;
  std::string text1, text2, text3, text4;
};

struct DIVAMaintenanceSettingsParam {
  bool maintenanceStatus = false;
};

// One entry of a vault queue.
struct DIVAQueueEntry {
  std::string text1;
  std::uint32_t number1 = 0;
  isotime time1;
  std::uint32_t number2 = 0;
  std::string text2;
};

// The vault database's configuration file as a record.
struct DIVAVaultDBConfigFile {
  std::uint32_t number1 = 0;
  std::string text1, text2, text3;
  std::uint32_t number2 = 0;
  std::string text4, text5;
};

// The web application's configuration file as a record.
struct DIVAWebAppConfigFile {
  std::string text1;
  std::uint32_t number = 0;
  std::string text2, text3, text4, text5;
};

// Service number -> two texts and a flag, as the vault describes its services.
using ServicesInfo = std::map<int, boost::tuple<std::string, std::string, bool>>;
// Logical name -> translation.
using LogicalNames = std::map<std::string, std::string>;

namespace RPCXDR {

// Its own order (text6 before text5, text8 among the eight texts). A
// decoder empties text2 below 5000, text15 below 25, text16 to text21
// below 3000 and textList below 5600; every other field a version leaves
// off keeps the destination's value.
void encode(XDRWriter& writer, const DIVAGetServerConfigReply& record);
void decode(XDRReader& reader, DIVAGetServerConfigReply& record);

// text4 only from 5500; below, the destination's text4 stays.
void decode(XDRReader& reader, DIVAVaultDBConfig& record);

// number1, number2, text4, text1, text2, text3, then text5 from 5500;
// below, the destination's text5 stays.
void encode(XDRWriter& writer, const DIVAVaultDBConfigFile& record);
void decode(XDRReader& reader, DIVAVaultDBConfigFile& record);

void encode(XDRWriter& writer, const DIVAMaintenanceSettingsParam& record);
void decode(XDRReader& reader, DIVAMaintenanceSettingsParam& record);

// Count, then per entry the number, the two texts and the flag. Of two
// entries with one number the first is kept.
void decode(XDRReader& reader, ServicesInfo& services);

// Count, then name and translation per pair, in the map's order. Of two
// pairs with one name the first is kept.
void encode(XDRWriter& writer, const LogicalNames& names);
void decode(XDRReader& reader, LogicalNames& names);

// Count, then the entries, appended in wire order.
void decode(XDRReader& reader, std::list<DIVAQueueEntry>& entries);

template <>
struct XdrFields<DIVAQueueEntry> {
  static const auto& fields() {
    using R = DIVAQueueEntry;
    static const auto table = std::make_tuple(field(&R::text1), field(&R::number1), field(&R::time1),
                                              field(&R::number2), field(&R::text2));
    return table;
  }
};

template <>
struct XdrFields<DIVAWebAppConfigFile> {
  static const auto& fields() {
    using R = DIVAWebAppConfigFile;
    static const auto table = std::make_tuple(field(&R::number), field(&R::text1), field(&R::text2),
                                              field(&R::text3), field(&R::text4), field(&R::text5));
    return table;
  }
};

// User, password, domain; the password travels as it is held.
template <>
struct XdrFields<StorageGroupsLocations::UserCredentials> {
  static const auto& fields() {
    using R = StorageGroupsLocations::UserCredentials;
    static const auto table = std::make_tuple(field(&R::user), field(&R::password), field(&R::domain));
    return table;
  }
};

}  // namespace RPCXDR
}  // namespace DIVA
