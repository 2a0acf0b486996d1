#pragma once
// How the copy values travel with procedures 106 (copy objects), 107 (copy
// physical data) and 243 (add a pool to a task). A server's five texts go
// in the order second, third, first, fifth, fourth, except in a copy of
// objects' target for vaults before protocol 5500, which take them in
// declaration order; such vaults also get no database server in a target.

#include <cstdint>
#include <list>
#include <string>

#include "database/pool_data_object.h"
#include "vault_protocol/copy_request.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

// How objects are copied; the vault's values.
enum CopyOption : std::int32_t {};

namespace DIVAClient {

struct CopyObjectArgument {
  std::list<CopySource> objects;
  CopyTarget target;
  std::list<StorageMap> storageMaps;
  std::list<NameResolution> newNames;
  CopyOption option{};
  ServerInfo source;
};

struct CopyPhysicalDataArgument {
  std::list<CopiedObjectMap> copiedObjects;
  std::list<StorageMap> storageMaps;
  ServerInfo source;
  CopyTarget target;
  bool flag = false;
};

struct AddPoolToTaskArgument {
  std::string task;
  DataObjects::PoolDataObject pool;
  bool flag = false;
};

void encode(RPCXDR::XDRWriter& writer, const CopyObjectArgument& argument);
void encode(RPCXDR::XDRWriter& writer, const CopyPhysicalDataArgument& argument);
void encode(RPCXDR::XDRWriter& writer, const AddPoolToTaskArgument& argument);

}  // namespace DIVAClient

namespace RPCXDR {

void encode(XDRWriter& writer, const CopySource& value);
void encode(XDRWriter& writer, const CopiedObjectMap& value);
void encode(XDRWriter& writer, const NameResolution& value);
void encode(XDRWriter& writer, const StorageMap& value);
void encode(XDRWriter& writer, const DbServerInfo& value);
// Second, third, first, fifth, fourth, unless `declarationOrder`.
void encode(XDRWriter& writer, const ServerInfo& value, bool declarationOrder = false);
// `copyObjects`: the target of a copy of objects, whose server goes in
// declaration order to vaults before protocol 5500.
void encode(XDRWriter& writer, const CopyTarget& value, bool copyObjects = false);

}  // namespace RPCXDR
}  // namespace DIVA
