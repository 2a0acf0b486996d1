#pragma once
// Pool::PoolFactory: the pool engine's factory ("Drumlet.dll", outside this
// library), found by pool format version or by library name. The engine
// exports "FactoryMethod", a function without arguments that returns a new
// factory the caller owns; getPoolFactory wraps each in its own shared
// pointer, so every call yields a fresh factory.
//
// The engine's entry function is cached per lower-cased library name under
// one process-wide spin lock, held for the whole call (load, entry look-up
// and the entry call included); a library once loaded stays loaded. A
// library that fails to load or lacks the entry point is never cached, so
// the next call tries again. Any thread may call.
//
// Virtual operations in the engine's slot order: the destructor takes the
// place of slots the system never calls (before createOperationExecutor),
// so the last shared pointer runs the engine's own destructor and the
// called slots keep their order. The engine's objects come back in shared
// pointers that carry the engine's deleter.

#include <string>

#include <boost/shared_ptr.hpp>

#include "database/pool_data_object.h"
#include "database/pool_version.h"
#include "database/task_data_object.h"
#include "formats/pool_storage_descriptor.h"
#include "pool/pool_operation_command.h"
#include "pool/pool_operation_executor.h"

namespace Pool {

// Engine objects, declared by the code that uses them.
class PoolSizeCalculator;  // totals the sizes of a task's data in a pool
class SafesetEnumerator;   // the safeset numbers a pool holds
class PoolExporter;        // mounts and exports a pool
class PoolPathFormatter;   // pool file and pool index file paths, kept by the online descriptor
class PoolSnapshot;        // a snapshot of a pool's data
class PoolMounter;         // rewrites the task GUID of a pool index file and mounts the pool
class SyncInfoFixer;       // makes a pool's synchronisation information coherent

class PoolFactory {
 public:
  virtual ~PoolFactory();

  // The executor for the command's code, ready for execute.
  virtual boost::shared_ptr<PoolOperationExecutor> createOperationExecutor(const PoolOperationCommand& command) = 0;
  virtual boost::shared_ptr<PoolSizeCalculator> createPoolSizeCalculator(const std::string& taskGuid,
                                                                         boost::shared_ptr<PoolStorageDescriptor> pool,
                                                                         bool flag) = 0;
  virtual boost::shared_ptr<SafesetEnumerator> createSafesetEnumerator(const std::string& taskGuid,
                                                                       boost::shared_ptr<PoolStorageDescriptor> pool,
                                                                       bool flag) = 0;
  virtual boost::shared_ptr<PoolExporter> createPoolExporter(const std::string& taskGuid,
                                                             boost::shared_ptr<PoolStorageDescriptor> source,
                                                             boost::shared_ptr<PoolStorageDescriptor> target) = 0;
  virtual boost::shared_ptr<PoolPathFormatter> createPoolPathFormatter(const DataObjects::TaskDataObject& task,
                                                                       const DataObjects::PoolDataObject& pool) = 0;
  virtual boost::shared_ptr<PoolSnapshot> createPoolSnapshot(const std::string& taskGuid,
                                                             boost::shared_ptr<PoolStorageDescriptor> pool) = 0;
  virtual boost::shared_ptr<PoolMounter> createPoolMounter(const std::string& taskGuid,
                                                           boost::shared_ptr<PoolStorageDescriptor> pool) = 0;
  virtual boost::shared_ptr<SyncInfoFixer> createSyncInfoFixer(const std::string& taskGuid,
                                                               boost::shared_ptr<PoolStorageDescriptor> pool) = 0;

  // A new factory of the engine for `version`: every version from 50 up
  // goes to "Drumlet.dll". Below 50 raises VaultUtilities::Error (module 1,
  // message 4099) "Request to create pool factory for unknown pool version (%d)".
  static boost::shared_ptr<PoolFactory> getPoolFactory(PoolVersion version);
  // A new factory of the named engine library. A library that does not load
  // raises LibrarySearchPath's "Could not load pool DLL: '%s', err=%d"; one
  // without the entry point "Could not find pool entry point in DLL: '%s',
  // err=%d" (both VaultUtilities::Error, module 1, message 4099).
  static boost::shared_ptr<PoolFactory> getPoolFactory(const std::string& engineLibrary);
};

// The engine's exported "FactoryMethod".
typedef PoolFactory* (*PoolFactoryMethod)();

}  // namespace Pool
