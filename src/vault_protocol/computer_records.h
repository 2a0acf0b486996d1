#pragma once
// A vault's computers (agents) and their backup tasks as the management
// protocol carries them, the agent-type list, the activity records a task
// writes, and their conversion into the database's data objects.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "database/activity_entry.h"
#include "database/computer_data_object.h"
#include "database/task_data_object.h"
#include "foundation/big_int.h"
#include "vault_protocol/account_records.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

struct DIVALocationComputer {
  std::string workPath;  // to vaults before protocol 5700 only, in the storage area's place
  std::uint32_t id = 0;
  std::string guid;
  std::uint32_t locationId = 0;
  std::string name;  // the host name
  std::string systemName;
  std::string domain;
  std::string ipAddress;
  std::string osType;
  std::string osVersion;
  std::string agentVersion;
  std::uint32_t agentType = 0;
  std::string storageArea;
  std::uint32_t storageLocationId = 0;
};

struct DIVAComputerTask {
  // Vaults before protocol 5200 know only this pool format.
  static constexpr std::uint32_t kOldPoolVersion = 43;

  std::string workPath;  // to vaults before protocol 5700 only
  std::string raidPath;  // likewise
  std::uint32_t poolVersion = 0;
  VBigInt physicalPoolSize;
  VBigInt usedPoolSize;
  DIVAPropertySets propertySets;
  std::uint32_t id = 0;
  std::uint32_t vaultId = 0;
  std::uint32_t computerId = 0;
  std::string name;
  std::string guid;
  std::string archivePath;
  std::uint32_t status = 0;  // DataObjects::TaskDataObject::WorkingStatus
  std::uint32_t extraNumber = 0;  // the vault's; carried
  std::string storageArea;
  std::string secondStorageArea;  // never on the wire; kept for the data object
  std::string secondaryGroup;
  std::uint32_t operatingMode = 0;  // DataObjects::TaskDataObject::OperatingMode
  bool operatingModeFullySupported = false;
};

struct DIVAAgentType {
  std::uint32_t id = 0;
  std::string name;
  std::string description;
};

// Room for kMaxAgentTypes entries; `count` says how many are used.
struct DIVAAgentTypeList {
  static constexpr std::uint32_t kMaxAgentTypes = 100;
  std::uint32_t count = 0;
  std::array<DIVAAgentType, kMaxAgentTypes> types;
};

struct DIVAWriteTaskActivityParam {
  // The vault's record holds no more.
  static constexpr std::uint32_t kMaxEntries = 10000;
  std::uint32_t taskId = 0;
  std::uint32_t entryCount = 0;
  std::vector<VActivityEntry> entries;
};

// Field by field; what the record does not carry stays as it was.
void toDataObject(const DIVALocationComputer& computer, DataObjects::ComputerDataObject& object);
void toDataObject(const DIVAComputerTask& task, DataObjects::TaskDataObject& object);

namespace RPCXDR {

template <>
struct XdrFields<DIVALocationComputer> {
  static const auto& fields() {
    using R = DIVALocationComputer;
    // One slot holds the work path before 5700 and the storage area from it.
    static const auto table = std::make_tuple(
        field(&R::id), field(&R::guid), field(&R::locationId), field(&R::name), field(&R::systemName, 3900),
        field(&R::domain), field(&R::ipAddress), field(&R::osType), field(&R::osVersion), field(&R::agentVersion),
        field(&R::agentType, 5200), field(&R::workPath, 0, 5700), field(&R::storageArea, 5700),
        field(&R::storageLocationId, 5702));
    return table;
  }
};

// Rows of the task's table that are not one member at its own gates.
struct TaskPausedFlagRow {  // protocol 5703 only: the mode as "replication paused"
  void put(XDRWriter& writer, const DIVAComputerTask& task) const;
  void get(XDRReader& reader, DIVAComputerTask& task) const;
};
struct TaskOperatingModeRow {  // from 5704; up to 5721 from the first property set
  void put(XDRWriter& writer, const DIVAComputerTask& task) const;
  void get(XDRReader& reader, DIVAComputerTask& task) const;
};
// A pool size: the high word first, unlike VBigInt's own coding.
struct HighWordFirst {
  static void put(XDRWriter& writer, const VBigInt& value);
  static void get(XDRReader& reader, VBigInt& value);
};

template <>
struct XdrFields<DIVAComputerTask> {
  static const auto& fields() {
    using R = DIVAComputerTask;
    // Before 5200 the record ends after the archive path.
    static const auto table = std::make_tuple(
        field(&R::id), field(&R::vaultId), field(&R::computerId), field(&R::name), field(&R::guid),
        field(&R::raidPath, 0, 5700), field(&R::workPath, 0, 5700), field(&R::storageArea, 5700),
        field(&R::archivePath), field(&R::status, 5200),
        field(&R::poolVersion, 5200, kEveryVersion, R::kOldPoolVersion), TaskPausedFlagRow{},
        field(&R::propertySets, 5722), TaskOperatingModeRow{}, field(&R::operatingModeFullySupported, 5705),
        Field<R, VBigInt, HighWordFirst>{&R::physicalPoolSize, 5200, kEveryVersion, VBigInt()},
        Field<R, VBigInt, HighWordFirst>{&R::usedPoolSize, 5200, kEveryVersion, VBigInt()},
        field(&R::secondaryGroup, 5500), field(&R::extraNumber, 5500));
    return table;
  }
};

template <>
struct XdrFields<DIVAAgentType> {
  static const auto& fields() {
    using R = DIVAAgentType;
    static const auto table = std::make_tuple(field(&R::id), field(&R::name), field(&R::description));
    return table;
  }
};

// The count, then the used entries. A count above the room raises
// std::runtime_error "too many agent types" before any entry is read; the
// list's count then holds it already.
void decode(XDRReader& reader, DIVAAgentTypeList& list);

// Task id, count, then the entries' 56-byte forms as one byte block. More
// than kMaxEntries raise std::runtime_error "Too many activity entries", a
// block above kMaxByteBlock "Too many bytes for xdr", both before the call
// is sent.
void encode(XDRWriter& writer, const DIVAWriteTaskActivityParam& param);

}  // namespace RPCXDR
}  // namespace DIVA
