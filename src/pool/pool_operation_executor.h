#pragma once
// Pool::PoolOperationExecutor: runs one pool command by handing it to the
// handler its code names in a table. Derived executors live in the pool
// engine and pass their table to the protected constructor; the executor
// keeps a reference to it, so the table must outlive every executor built
// on it. Handlers append follow-up commands to the caller's list.

#include <map>
#include <vector>

#include <boost/function.hpp>

#include "pool/pool_operation_command.h"

namespace Pool {

class PoolOperationExecutor {
 public:
  typedef boost::function<void(const PoolOperationCommand&, std::vector<PoolOperationCommand>&)> Handler;
  typedef std::map<int, Handler> HandlerTable;

  // Copies the command and keeps the same table.
  PoolOperationExecutor(const PoolOperationExecutor& other);
  PoolOperationExecutor& operator=(const PoolOperationExecutor&) = delete;
  virtual ~PoolOperationExecutor();

  // Runs the handler of the command's code with the stored command and
  // `followUps` (which may already hold commands). A code without handler
  // raises std::invalid_argument "Unknown commmand code %d"; an entry
  // without target raises boost::bad_function_call; whatever the handler
  // raises passes through as it is.
  virtual void execute(std::vector<PoolOperationCommand>& followUps);

 protected:
  PoolOperationExecutor(const HandlerTable& handlers, const PoolOperationCommand& command);

  const PoolOperationCommand& command() const { return command_; }

 private:
  PoolOperationCommand command_;
  const HandlerTable& handlers_;
};

}  // namespace Pool
