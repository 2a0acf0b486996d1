/*
 * Writes and reads storage locations, the groups that hold them and storage policies, in the
 * layout that the writer's or reader's protocol version calls for. A group list goes through the
 * group head to the location list, which picks a coding by kind; each kind codes the common
 * location part first and then its own fields. The data has no field names, so every decode must
 * follow the order of its encode. The version has to be set before the first call, since it
 * decides which fields are present.
 */
#include "vault_protocol/storage_records.h"

#include <stdexcept>

namespace DIVA {
namespace RPCXDR {

using namespace StorageGroupsLocations;

const char kUncBeforeVersionText[] = "Attempting to set UNC path for pre 5.5 vault";
const char kUnknownKindText[] = "XDR could not encode unknown Storage Location type";
const char kUnknownTypeCodeText[] = "XDR: Unknown storage location type code detected";

namespace {

// The policy word old vaults keep per plain group.
constexpr std::uint32_t kDefaultFormattingPolicy = 4;

// User, password, domain is the wire order; swapping two of them in one direction only would still
// decode without an error, but into the wrong members.
void encodeCredentials(XDRWriter& writer, const UserCredentials& credentials) {
  encode(writer, credentials.user);
  encode(writer, credentials.password);
  encode(writer, credentials.domain);
}
void decodeCredentials(XDRReader& reader, UserCredentials& credentials) {
  decode(reader, credentials.user);
  decode(reader, credentials.password);
  decode(reader, credentials.domain);
}

// The template argument selects the decode overload. The location is read completely before it is
// appended, so a read that throws adds no half-filled entry.
template <class Location>
void decodeInto(XDRReader& reader, std::vector<StorageLocationWrapper>& value) {
  Location location;
  decode(reader, location);
  value.emplace_back(location);
}

// The name and the locations; the kind's tail is the caller's.
void encodeHead(XDRWriter& writer, const StorageGroup& group) {
  encode(writer, group.name);
  encode(writer, group.locations);
}
void decodeHead(XDRReader& reader, StorageGroup& group) {
  decode(reader, group.name);
  decode(reader, group.locations);
}

// Holds for a closed range of versions: before it groups had no policy word, and after it each
// location carries its own policy. The upper bound is exclusive, so the group's word and the
// locations' words never travel together.
bool carriesGroupPolicy(std::uint32_t version) {
  return version >= kTypedLocationsFrom && version < kLocationPoliciesFrom;
}

}  // namespace

// There are three layouts: a parsed file name and the flag, then a plain path and the flag, then
// the path, two policies and the flag. The read-only flag comes last in each, so anything inserted
// must stay in step with the decode below.
void encode(XDRWriter& writer, const StorageLocation& value) {
  if (writer.version() >= kTypedLocationsFrom) {
    encode(writer, value.path);
  } else {
    // Old vaults take the path as a parsed file name; its text is what goes.
    encode(writer, VFileName(value.path, -1, false));
  }
  if (writer.version() >= kLocationPoliciesFrom) {
    encode(writer, value.pathFormattingPolicy);
    encode(writer, value.storagePolicy);
  }
  encode(writer, value.readOnly);
}

void decode(XDRReader& reader, StorageLocation& value) {
  if (reader.version() >= kTypedLocationsFrom) {
    decode(reader, value.path);
  } else {
    VFileName name;
    decode(reader, name);
    value.path = name.GetPath();
  }
  // For older data the two policies are not touched, so they keep whatever the caller's object
  // held.
  if (reader.version() >= kLocationPoliciesFrom) {
    decode(reader, value.pathFormattingPolicy);
    decode(reader, value.storagePolicy);
  }
  decode(reader, value.readOnly);
}

void encode(XDRWriter& writer, const UNCStorageLocation& value) {
  // The cast picks the common part's overload; passing the value as it is would select this same
  // function and recurse without end.
  encode(writer, static_cast<const StorageLocation&>(value));
  if (writer.version() < kTypedLocationsFrom) return;
  encodeCredentials(writer, value.credentials);
  encode(writer, value.usesDefaultCredentials);
}

void decode(XDRReader& reader, UNCStorageLocation& value) {
  decode(reader, static_cast<StorageLocation&>(value));
  // Data from before typed locations ends with the common part, so the credentials and the
  // default-credentials flag stay as the caller had them.
  if (reader.version() < kTypedLocationsFrom) return;
  decodeCredentials(reader, value.credentials);
  decode(reader, value.usesDefaultCredentials);
}

void encode(XDRWriter& writer, const RestStorageLocation& value) {
  encode(writer, static_cast<const StorageLocation&>(value));
  encodeCredentials(writer, value.credentials);
}

void decode(XDRReader& reader, RestStorageLocation& value) {
  decode(reader, static_cast<StorageLocation&>(value));
  decodeCredentials(reader, value.credentials);
}

void encode(XDRWriter& writer, const RsmStorageLocation& value) {
  encode(writer, static_cast<const StorageLocation&>(value));
  encode(writer, value.rsmValue);
}

void decode(XDRReader& reader, RsmStorageLocation& value) {
  decode(reader, static_cast<StorageLocation&>(value));
  decode(reader, value.rsmValue);
}

void encode(XDRWriter& writer, const std::vector<StorageLocationWrapper>& value) {
  const bool typed = writer.version() >= kTypedLocationsFrom;
  encode(writer, CHECKED_CAST(std::uint32_t, value.size()));
  for (const StorageLocationWrapper& entry : value) {
    const std::uint32_t kind = entry.getType();
    switch (kind) {
      case DataObjects::PlainStorageLocation:
        if (typed) encode(writer, kind);
        encode(writer, static_cast<const StorageLocation&>(entry));
        break;
      case DataObjects::UncStorageLocation:
        // The count and any earlier entries have been written by now, so after this exception the
        // writer holds an incomplete list.
        if (!typed) throw std::runtime_error(kUncBeforeVersionText);
        encode(writer, kind);
        encode(writer, static_cast<const UNCStorageLocation&>(entry));
        break;
      case DataObjects::RsmStorageLocation:
        if (typed) encode(writer, kind);
        encode(writer, static_cast<const RsmStorageLocation&>(entry));
        break;
      case DataObjects::RestStorageLocation:
        encode(writer, kind);
        encode(writer, static_cast<const RestStorageLocation&>(entry));
        break;
      default:
        throw std::runtime_error(kUnknownKindText);
    }
  }
}

void decode(XDRReader& reader, std::vector<StorageLocationWrapper>& value) {
  // The list is replaced, not extended. If a later entry throws, the entries read before it remain
  // in the list.
  value.clear();
  // The smallest entry: a read-only flag and an empty path.
  const std::uint32_t count = decodeCount(reader, 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Before typed locations no kind code precedes an entry, so each one is read as a plain
    // location.
    if (reader.version() < kTypedLocationsFrom) {
      decodeInto<StorageLocation>(reader, value);
      continue;
    }
    std::uint32_t code = 0;
    decode(reader, code);
    switch (code) {
      case DataObjects::PlainStorageLocation:
        decodeInto<StorageLocation>(reader, value);
        break;
      case DataObjects::UncStorageLocation:
        decodeInto<UNCStorageLocation>(reader, value);
        break;
      case DataObjects::RsmStorageLocation:
        decodeInto<RsmStorageLocation>(reader, value);
        break;
      case DataObjects::RestStorageLocation:
        decodeInto<RestStorageLocation>(reader, value);
        break;
      default:
        // The kind determines how many bytes an entry has, so an unknown one cannot be skipped to
        // reach the next entry.
        throw std::runtime_error(kUnknownTypeCodeText);
    }
  }
}

void encode(XDRWriter& writer, const std::vector<StorageGroup>& value) {
  encode(writer, CHECKED_CAST(std::uint32_t, value.size()));
  for (const StorageGroup& group : value) {
    encodeHead(writer, group);
    // One word has to stand for the whole group, so the first location's policy is sent: policies
    // 2 and 7 go out as 2, and a group without locations sends 4. The check for an empty list also
    // keeps front() from being called on one.
    if (carriesGroupPolicy(writer.version()))
      encode(writer,
             group.locations.empty() ? kDefaultFormattingPolicy : group.locations.front().pathFormattingPolicy());
  }
}

void decode(XDRReader& reader, std::vector<StorageGroup>& value) {
  value.clear();
  // The smallest group takes 8 bytes: the length of an empty name and the count of an empty
  // location list.
  const std::uint32_t count = decodeCount(reader, 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    StorageGroup group;
    decodeHead(reader, group);
    if (carriesGroupPolicy(reader.version())) {
      std::uint32_t dropped = 0;  // the locations carry their own from 5700 on
      // The word must be read although its value is not kept; otherwise the next group's name
      // would start 4 bytes too early.
      decode(reader, dropped);
    }
    value.push_back(std::move(group));
  }
}

void encode(XDRWriter& writer, const std::vector<PoolStorageGroup>& value) {
  encode(writer, CHECKED_CAST(std::uint32_t, value.size()));
  for (const PoolStorageGroup& group : value) {
    encodeHead(writer, group);
    encode(writer, group.minPoolUsage);
    encode(writer, group.poolFileSizeLimit);
  }
}

void decode(XDRReader& reader, std::vector<PoolStorageGroup>& value) {
  value.clear();
  // An empty head takes 8 of the 16 bytes, which leaves 8 for the two pool limits that follow it
  // in every version.
  const std::uint32_t count = decodeCount(reader, 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    PoolStorageGroup group;
    decodeHead(reader, group);
    decode(reader, group.minPoolUsage);
    decode(reader, group.poolFileSizeLimit);
    value.push_back(std::move(group));
  }
}

void encode(XDRWriter& writer, const DataObjects::StoragePolicyDataObject& value) {
  encode(writer, value.id);
  encode(writer, value.absoluteUsageSize);
  encode(writer, value.relativeUsageSize);
  encode(writer, value.minFreeSpace);
  encode(writer, value.name);
  // Older versions end the policy at its name. In a list the next policy starts right there, so
  // extra fields would be taken for its beginning.
  if (writer.version() < kPolicyFileTypesFrom) return;
  encode(writer, value.restrictFileTypes);
  encode(writer, value.allowFileType1);
  encode(writer, value.allowFileType2);
  encode(writer, value.allowFileType3);
}

void decode(XDRReader& reader, DataObjects::StoragePolicyDataObject& value) {
  decode(reader, value.id);
  decode(reader, value.absoluteUsageSize);
  decode(reader, value.relativeUsageSize);
  decode(reader, value.minFreeSpace);
  decode(reader, value.name);
  // The four file-type settings keep their previous values here; in the list decode below, those
  // are the ones of a newly constructed policy.
  if (reader.version() < kPolicyFileTypesFrom) return;
  decode(reader, value.restrictFileTypes);
  decode(reader, value.allowFileType1);
  decode(reader, value.allowFileType2);
  decode(reader, value.allowFileType3);
}

void encode(XDRWriter& writer, const std::vector<DataObjects::StoragePolicyDataObject>& value) {
  encode(writer, CHECKED_CAST(std::uint32_t, value.size()));
  for (const auto& policy : value) encode(writer, policy);
}

void decode(XDRReader& reader, std::vector<DataObjects::StoragePolicyDataObject>& value) {
  value.clear();
  // The 20 bytes allow 4 for each of the five fields present in every version. The file-type
  // settings are left out because older data lacks them.
  const std::uint32_t count = decodeCount(reader, 20);
  for (std::uint32_t i = 0; i < count; ++i) {
    DataObjects::StoragePolicyDataObject policy;
    decode(reader, policy);
    value.push_back(std::move(policy));
  }
}

// Sends the flag as a single byte, where a plain bool takes a 4-byte word, so the two forms cannot
// be exchanged.
void ByteFlag::put(XDRWriter& writer, bool value) { encode(writer, static_cast<std::uint8_t>(value ? 1 : 0)); }

void ByteFlag::get(XDRReader& reader, bool& value) {
  std::uint8_t byte = 0;
  decode(reader, byte);
  // Any nonzero byte counts as true: a 7 is read as true and would be written back as 1.
  value = byte != 0;
}

}  // namespace RPCXDR
}  // namespace DIVA
