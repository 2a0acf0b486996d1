/*
 * Looks up the stored command's code in the table given at construction and calls the handler
 * found there, passing on the caller's list.
 */
#include "pool/pool_operation_executor.h"

#include <stdexcept>

#include "foundation/error.h"

namespace Pool {

PoolOperationExecutor::PoolOperationExecutor(const HandlerTable& handlers, const PoolOperationCommand& command)
    : command_(command), handlers_(handlers) {}

PoolOperationExecutor::PoolOperationExecutor(const PoolOperationExecutor& other)
    : command_(other.command_), handlers_(other.handlers_) {}

PoolOperationExecutor::~PoolOperationExecutor() = default;

void PoolOperationExecutor::execute(std::vector<PoolOperationCommand>& followUps) {
  // find leaves the shared table as it is; operator[] would add an entry for an unknown code.
  const HandlerTable::const_iterator handler = handlers_.find(command_.command);
  if (handler == handlers_.end()) {
    throw std::invalid_argument(VaultUtilities::formatMessage("Unknown commmand code %d", command_.command));
  }
  handler->second(command_, followUps);
}

}  // namespace Pool
