#pragma once
// How a vault's storage configuration travels in the management protocol:
// storage locations of each kind, the typed location list of a group, the
// two kinds of storage group list and the group-owner record; the older
// area settings, devices, storage policies and storage-management
// settings; the troubleshooting records of the dump directory.
//
// The storage model's own classes (src/storage_locations/) stay as they
// are; these codings say only how they go on the wire.

#include <cstdint>
#include <string>
#include <vector>

#include "database/storage_group_data_object.h"
#include "database/storage_policy_data_object.h"
#include "storage_locations/storage_group.h"
#include "storage_locations/storage_location.h"
#include "storage_locations/storage_location_wrapper.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

// Selector, two texts and the owner; the vault gives them their meaning.
struct DIVAGroupOwner {
  std::uint32_t selector = 0;
  std::string first;
  std::string second;
  std::string owner;
};

// Carried as they are: the vault gives the texts and values their meaning.
struct DIVARaidAreaSettings {
  std::string area;
  bool flag = false;  // one byte on the wire
  std::uint32_t value = 0;
};
struct DIVAArchiveAreaSettings {
  std::string area;
  std::uint32_t value = 0;
};
struct DIVADeviceEntry {
  std::string text1;
  std::string text2;
  std::string text3;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
};
struct DIVAStorageMgmtSettingsParam {
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
};
// The result comes first on the wire.
struct DIVAStorageMgmtSettingsReply {
  std::int32_t result = -1;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;
};

struct DIVATroubleShootingInfoParam {
  std::string text;
};
struct DIVATroubleShootingInfoReply {
  std::int32_t number = 0;
  std::string text;
};

namespace RPCXDR {

// The texts the codings raise.
extern const char kUncBeforeVersionText[];  // "Attempting to set UNC path for pre 5.5 vault"
extern const char kUnknownKindText[];       // "XDR could not encode unknown Storage Location type"
extern const char kUnknownTypeCodeText[];   // "XDR: Unknown storage location type code detected"

// Protocol versions the storage codings turn on.
constexpr std::uint32_t kTypedLocationsFrom = 5500;  // type codes, texts for paths, UNC credentials
constexpr std::uint32_t kLocationPoliciesFrom = 5700;
constexpr std::uint32_t kPolicyFileTypesFrom = 5715;

// The common part of every location: the path (a VFileName record below
// 5500), from 5700 its formatting policy and storage policy name, then the
// read-only flag. The location id never travels.
void encode(XDRWriter& writer, const StorageGroupsLocations::StorageLocation& value);
void decode(XDRReader& reader, StorageGroupsLocations::StorageLocation& value);
// Then, from 5500, user, password (in its stored form), domain and the
// default-credentials flag.
void encode(XDRWriter& writer, const StorageGroupsLocations::UNCStorageLocation& value);
void decode(XDRReader& reader, StorageGroupsLocations::UNCStorageLocation& value);
// Then user, password and domain in every version.
void encode(XDRWriter& writer, const StorageGroupsLocations::RestStorageLocation& value);
void decode(XDRReader& reader, StorageGroupsLocations::RestStorageLocation& value);
// Then its own word in every version.
void encode(XDRWriter& writer, const StorageGroupsLocations::RsmStorageLocation& value);
void decode(XDRReader& reader, StorageGroupsLocations::RsmStorageLocation& value);

// The typed location list: a count, then per entry its type code (from
// 5500; REST's code 4 in every version) and the record of its kind. Below
// 5500 a UNC entry raises kUncBeforeVersionText and the reader takes every
// entry as a plain location. The reader empties `value` first.
void encode(XDRWriter& writer, const std::vector<StorageGroupsLocations::StorageLocationWrapper>& value);
void decode(XDRReader& reader, std::vector<StorageGroupsLocations::StorageLocationWrapper>& value);

// Group lists: a count, then per group its name, its locations and its
// tail: a plain group's policy word at 5500 to 5699 (the first location's,
// 4 without locations; read and dropped), a pool group's minimum usage and
// file size limit. Readers empty `value` first.
void encode(XDRWriter& writer, const std::vector<StorageGroupsLocations::StorageGroup>& value);
void decode(XDRReader& reader, std::vector<StorageGroupsLocations::StorageGroup>& value);
void encode(XDRWriter& writer, const std::vector<StorageGroupsLocations::PoolStorageGroup>& value);
void decode(XDRReader& reader, std::vector<StorageGroupsLocations::PoolStorageGroup>& value);

// Id, quota, maximum usage, minimum free space, name, then from 5715 the
// restriction flag and the three file-type flags. The list reader empties
// `value` first.
void encode(XDRWriter& writer, const DataObjects::StoragePolicyDataObject& value);
void decode(XDRReader& reader, DataObjects::StoragePolicyDataObject& value);
void encode(XDRWriter& writer, const std::vector<DataObjects::StoragePolicyDataObject>& value);
void decode(XDRReader& reader, std::vector<DataObjects::StoragePolicyDataObject>& value);

// A flag as one byte: the RAID area record's alone.
struct ByteFlag {
  static void put(XDRWriter& writer, bool value);
  static void get(XDRReader& reader, bool& value);
};

template <>
struct XdrFields<DIVAGroupOwner> {
  static const auto& fields() {
    using R = DIVAGroupOwner;
    static const auto table =
        std::make_tuple(field(&R::selector), field(&R::first), field(&R::second), field(&R::owner));
    return table;
  }
};
template <>
struct XdrFields<DIVARaidAreaSettings> {
  static const auto& fields() {
    using R = DIVARaidAreaSettings;
    static const auto table =
        std::make_tuple(field(&R::area), Field<R, bool, ByteFlag>{&R::flag, 0, kEveryVersion, false}, field(&R::value));
    return table;
  }
};
template <>
struct XdrFields<DIVAArchiveAreaSettings> {
  static const auto& fields() {
    using R = DIVAArchiveAreaSettings;
    static const auto table = std::make_tuple(field(&R::area), field(&R::value));
    return table;
  }
};
template <>
struct XdrFields<DIVADeviceEntry> {
  static const auto& fields() {
    using R = DIVADeviceEntry;
    static const auto table =
        std::make_tuple(field(&R::text1), field(&R::text2), field(&R::text3), field(&R::value1), field(&R::value2));
    return table;
  }
};
template <>
struct XdrFields<DIVAStorageMgmtSettingsParam> {
  static const auto& fields() {
    using R = DIVAStorageMgmtSettingsParam;
    static const auto table = std::make_tuple(field(&R::value1), field(&R::value2));
    return table;
  }
};
template <>
struct XdrFields<DIVAStorageMgmtSettingsReply> {
  static const auto& fields() {
    using R = DIVAStorageMgmtSettingsReply;
    static const auto table =
        std::make_tuple(field(&R::result), field(&R::value1), field(&R::value2), field(&R::value3));
    return table;
  }
};
template <>
struct XdrFields<DIVATroubleShootingInfoParam> {
  static const auto& fields() {
    using R = DIVATroubleShootingInfoParam;
    static const auto table = std::make_tuple(field(&R::text));
    return table;
  }
};

}  // namespace RPCXDR
}  // namespace DIVA
