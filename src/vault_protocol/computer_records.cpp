/*
 * Converts computers and tasks into data objects and codes the parts of their records that a plain
 * field table can't express. The row types are called from the task's table in table order, and
 * each decides by protocol version whether it touches the stream. The two mode rows cover
 * different versions and together settle a task's mode on reading. The remaining functions handle
 * a bounded list and the activity block.
 */
#include "vault_protocol/computer_records.h"

#include <stdexcept>

namespace DIVA {

namespace {

// Protocol 5703 carried the task's mode as one flag; 5704 to 5721 the mode
// without the property-set list.
constexpr std::uint32_t kPausedFlagVersion = 5703;
// Tasks gain the mode at 5704, one version before accounts do, so the two constants must stay
// separate.
constexpr std::uint32_t kOperatingModeFrom = 5704;
constexpr std::uint32_t kPropertySetsFrom = 5722;

constexpr unsigned kActivityEntryBytes = 56;

}  // namespace

void toDataObject(const DIVALocationComputer& computer, DataObjects::ComputerDataObject& object) {
  object.id = computer.id;
  object.locationId = computer.locationId;
  object.hostName = computer.name;
  object.systemName = computer.systemName;
  object.domain = computer.domain;
  object.networkAddress = computer.ipAddress;
  object.osType = computer.osType;
  object.osVersion = computer.osVersion;
  object.agentVersion = computer.agentVersion;
  object.agentType = computer.agentType;
  object.extraValue = computer.storageLocationId;
  object.storageLocation = computer.storageArea;
  object.guid = computer.guid;
}

// The pool version, both pool sizes, extraNumber and the old paths are not passed on.
void toDataObject(const DIVAComputerTask& task, DataObjects::TaskDataObject& object) {
  object.id = task.id;
  object.vaultId = task.vaultId;
  object.computerId = task.computerId;
  object.name = task.name;
  object.archiveGroup = task.archivePath;
  object.guid = task.guid;
  object.status = task.status;
  object.operatingMode = task.operatingMode;
  object.extraFlag2 = task.operatingModeFullySupported;
  object.synchLocation = task.storageArea;
  object.extraText = task.secondStorageArea;
  object.secondaryGroup = task.secondaryGroup;
  toReplicationProperties(task.propertySets, object.replicationProperties);
}

namespace RPCXDR {

// One flag can't tell the other modes apart: whatever is not PausedReplication goes out as false
// and would be read back as DefaultMode.
void TaskPausedFlagRow::put(XDRWriter& writer, const DIVAComputerTask& task) const {
  if (writer.version() == kPausedFlagVersion)
    encode(writer, task.operatingMode == DataObjects::TaskDataObject::PausedReplication);
}

void TaskPausedFlagRow::get(XDRReader& reader, DIVAComputerTask& task) const {
  if (reader.version() != kPausedFlagVersion) return;
  bool paused = false;
  decode(reader, paused);
  task.operatingMode = paused ? DataObjects::TaskDataObject::PausedReplication : DataObjects::TaskDataObject::DefaultMode;
}

void TaskOperatingModeRow::put(XDRWriter& writer, const DIVAComputerTask& task) const {
  const std::uint32_t v = writer.version();
  if (v >= kPropertySetsFrom)
    encode(writer, task.operatingMode);
  else if (v >= kOperatingModeFrom)
    encode(writer, operatingModeToSend(task.propertySets, task.operatingMode));
}

// At 5703 the mode is left alone because TaskPausedFlagRow, earlier in the table, has just set it;
// resetting it here would lose a paused state. Older versions send no mode, so a reused record is
// put back to the default.
void TaskOperatingModeRow::get(XDRReader& reader, DIVAComputerTask& task) const {
  const std::uint32_t v = reader.version();
  if (v >= kOperatingModeFrom)
    decode(reader, task.operatingMode);
  else if (v != kPausedFlagVersion)
    task.operatingMode = DataObjects::TaskDataObject::DefaultMode;
}

void HighWordFirst::put(XDRWriter& writer, const VBigInt& value) {
  encode(writer, value.HiBits());
  encode(writer, value.LoBits());
}

// The wire gives the high word first but the constructor takes the low word first. A size of
// 4294967298 travels as 1, then 2.
void HighWordFirst::get(XDRReader& reader, VBigInt& value) {
  std::uint32_t high = 0, low = 0;
  decode(reader, high);
  decode(reader, low);
  value = VBigInt(low, high);
}

void decode(XDRReader& reader, DIVAAgentTypeList& list) {
  decode(reader, list.count);
  if (list.count > DIVAAgentTypeList::kMaxAgentTypes) throw std::runtime_error("too many agent types");
  // Slots from count on keep what they held, so users of the list must stop at count.
  for (std::uint32_t i = 0; i < list.count; ++i) decode(reader, list.types[i]);
}

// The second half of the test keeps the loop inside the vector when entryCount claims more than it
// holds. A refused count throws before anything is written.
void encode(XDRWriter& writer, const DIVAWriteTaskActivityParam& param) {
  if (param.entryCount > DIVAWriteTaskActivityParam::kMaxEntries || param.entryCount > param.entries.size())
    throw std::runtime_error("Too many activity entries");
  // Entries lie back to back: three need 168 bytes, the third starting at offset 112. With no
  // entries the block is empty and the loop never indexes it.
  std::vector<char> block(static_cast<std::size_t>(param.entryCount) * kActivityEntryBytes);
  for (std::uint32_t i = 0; i < param.entryCount; ++i)
    param.entries[i].serialize(reinterpret_cast<unsigned char*>(&block[i * kActivityEntryBytes]), kActivityEntryBytes);
  encode(writer, param.taskId);
  encode(writer, param.entryCount);
  encode(writer, block);
}

}  // namespace RPCXDR
}  // namespace DIVA
