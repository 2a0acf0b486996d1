/*
 * Builds the text once, in the constructor, so that what() only hands out a stored string and
 * needs no database.
 */
#include "pool/lock_timeout.h"

#include "foundation/error.h"
#include "jobs/process_services.h"

namespace Pool {
namespace Locking {

LockTimeout::LockTimeout(const DataObjects::TaskDataObject& task, std::uint32_t safesetNumber) {
  const std::string hierarchy = getTaskHierarchy(static_cast<int>(task.id));
  // Safeset 42 is padded to 00000042; 0 stands for the whole task.
  message = safesetNumber == 0 ? VaultUtilities::formatMessage("Locking timeout reached, task: %s", hierarchy.c_str())
                               : VaultUtilities::formatMessage("Locking timeout reached, task: %s, safeset: %08d",
                                                               hierarchy.c_str(), static_cast<int>(safesetNumber));
}

}  // namespace Locking
}  // namespace Pool
