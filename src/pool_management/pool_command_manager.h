#pragma once
// Pelmark::PoolCommandManager: runs one pool command inside a command
// session. It logs the command to the maintenance log, shows it as the
// session's progress, refuses it quietly when the task's local settings
// forbid the feature, finds the pool in the vault database and lets the
// pool engine for the pool's format version run it. The command comes as a
// record or as one line of text; follow-up commands come back in the same
// form.
//
// Failures are logged to the thread's log and the maintenance log, then
// raised: Pool::JobInterruptedException and Pool::PoolError (for the pool
// error handler) as themselves, anything else as PelmarkException with the
// failure's text.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "jobs/vault_command_session.h"
#include "pool/pool_operation_command.h"
#include "pool_management/pelmark_exception.h"

namespace Pelmark {

class PoolCommandManager {
 public:
  static void execute(const boost::shared_ptr<VaultCommandSession>& session, const Pool::PoolOperationCommand& command,
                      std::vector<Pool::PoolOperationCommand>& followUps);
  // Failures of reading the text pass as they are; the command gets the
  // session's global tag.
  static void execute(const boost::shared_ptr<VaultCommandSession>& session, const std::string& commandText,
                      std::vector<std::string>& followUps);

 protected:
  // False, after message 4485, when the task's local settings forbid the
  // program and operation of the command's code; codes without an entry
  // are always runnable.
  static bool isRunnable(const Pool::PoolOperationCommand& command);
  // "<verb> task <hierarchy>[ safesets( n n )][ ( p p )]" as the session's status.
  static void updateProgress(const boost::shared_ptr<VaultCommandSession>& session,
                             const Pool::PoolOperationCommand& command);

  // Command code to (program, operation) of the local settings.
  static const std::map<int, std::pair<std::string, std::string>> executionSettings_;
  // Command code to the verb of the progress text.
  static const std::map<int, std::string> commandDescriptions_;
};

}  // namespace Pelmark
