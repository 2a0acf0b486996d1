/*
 * Writes the copy arguments and the records inside them to an XDR writer. The order of the encode
 * calls is the order on the wire, so moving a call changes the message. The three argument
 * encoders at the end call the record encoders above them. The writer's protocol version decides
 * the shape of a target, so it must be set before encoding starts.
 */
#include "vault_protocol/copy_records.h"

namespace DIVA {
namespace RPCXDR {

namespace {
constexpr std::uint32_t kDatabaseServerVersion = 5500;

void encodeWord(XDRWriter& writer, std::uint32_t value) { encode(writer, value); }
}  // namespace

// Types travel as words.
void encode(XDRWriter& writer, const CopySource& value) {
  encode(writer, std::make_tuple(std::uint32_t{value.type}, value.id));
}
void encode(XDRWriter& writer, const CopiedObjectMap& value) {
  encode(writer, std::make_tuple(std::uint32_t{value.type}, value.firstId, value.secondId));
}
void encode(XDRWriter& writer, const NameResolution& value) {
  encode(writer, std::make_tuple(std::uint32_t{value.type}, value.id, value.newName));
}
void encode(XDRWriter& writer, const StorageMap& value) {
  encode(writer, std::make_tuple(value.storageClass, value.firstName, value.secondName));
}

void encode(XDRWriter& writer, const DbServerInfo& value) {
  for (const std::string* text : {&value.text1, &value.text2, &value.text3, &value.text4, &value.text5, &value.text6})
    encode(writer, *text);
}

// With texts a, b, c, d, e the default order puts b, c, a, e, d on the wire; `declarationOrder`
// puts a, b, c, d, e. The same five texts go out either way, so only their order tells the forms
// apart.
void encode(XDRWriter& writer, const ServerInfo& value, bool declarationOrder) {
  const std::string* const declared[] = {&value.text1, &value.text2, &value.text3, &value.text4, &value.text5};
  const std::string* const swapped[] = {&value.text2, &value.text3, &value.text1, &value.text5, &value.text4};
  for (const std::string* text : declarationOrder ? declared : swapped) encode(writer, *text);
}

void encode(XDRWriter& writer, const CopyTarget& value, bool copyObjects) {
  // Both conditions must hold for declaration order: at version 5499 a copy of objects gets it,
  // while a copy of physical data gets the swapped order.
  encode(writer, value.server, copyObjects && writer.version() < kDatabaseServerVersion);
  encodeWord(writer, value.number1);
  encodeWord(writer, value.number2);
  encodeWord(writer, value.number3);
  // Written after all three numbers, although the struct declares it between the first and the
  // second.
  if (writer.version() >= kDatabaseServerVersion) encode(writer, value.database);
}

}  // namespace RPCXDR

namespace DIVAClient {

void encode(RPCXDR::XDRWriter& writer, const CopyObjectArgument& argument) {
  RPCXDR::encode(writer, argument.objects);
  // The explicit true marks this as a copy of objects. The source below takes the default, so it
  // goes in swapped order at every version.
  RPCXDR::encode(writer, argument.target, true);
  RPCXDR::encode(writer, argument.storageMaps);
  RPCXDR::encode(writer, argument.newNames);
  RPCXDR::encode(writer, static_cast<std::int32_t>(argument.option));
  RPCXDR::encode(writer, argument.source);
}

void encode(RPCXDR::XDRWriter& writer, const CopyPhysicalDataArgument& argument) {
  RPCXDR::encode(writer, argument.copiedObjects);
  RPCXDR::encode(writer, argument.storageMaps);
  RPCXDR::encode(writer, argument.source);
  RPCXDR::encode(writer, argument.target);
  RPCXDR::encode(writer, argument.flag);
}

void encode(RPCXDR::XDRWriter& writer, const AddPoolToTaskArgument& argument) {
  const DataObjects::PoolDataObject& pool = argument.pool;
  RPCXDR::encode(writer, argument.task);
  RPCXDR::encode(writer, pool.physicalSize);
  RPCXDR::encode(writer, pool.poolGuid);
  // A constant word with no field behind it; without it everything after the GUID would move up by
  // four bytes.
  RPCXDR::encode(writer, std::uint32_t{0});
  RPCXDR::encode(writer, pool.usedSize);
  RPCXDR::encode(writer, pool.poolVersion);
  for (const std::string& location : pool.storageLocations) RPCXDR::encode(writer, location);  // no count
  RPCXDR::encode(writer, argument.flag);
}

}  // namespace DIVAClient
}  // namespace DIVA
