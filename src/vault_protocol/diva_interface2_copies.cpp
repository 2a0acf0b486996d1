// The copy and pool operations of DIVAInterface2.

#include "vault_protocol/diva_interface2.h"

namespace DIVA {
namespace DIVAInterface {

using namespace DIVAClient;

// The argument is filled by position and its order differs from the parameters: the objects come
// first and the source server last. Both orders have to be kept in step when a field is added.
long DIVAInterface2::CopyObject(const ServerInfo& source, const std::list<CopySource>& objects,
                                const CopyTarget& target, const std::list<StorageMap>& storageMaps,
                                const std::list<NameResolution>& newNames, CopyOption option) {
  return invoke<CopyObjectCall>(*client_, CopyObjectArgument{objects, target, storageMaps, newNames, option, source})
      .status;
}

long DIVAInterface2::CopyPhysicalData(const ServerInfo& source, const CopyTarget& target,
                                      const std::list<StorageMap>& storageMaps,
                                      const std::list<CopiedObjectMap>& copiedObjects, bool flag) {
  // Here the copied objects lead, then the storage maps, and the source stands before the target,
  // unlike in CopyObject.
  return invoke<CopyPhysicalDataCall>(*client_,
                                      CopyPhysicalDataArgument{copiedObjects, storageMaps, source, target, flag})
      .status;
}

// The pool is taken by reference and the status is the sole result; the flag is passed on
// unchanged as the last value.
long DIVAInterface2::addPoolToTask(std::string task, const DataObjects::PoolDataObject& pool, bool flag) {
  return invoke<AddPoolToTaskCall>(*client_, AddPoolToTaskArgument{task, pool, flag}).status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
