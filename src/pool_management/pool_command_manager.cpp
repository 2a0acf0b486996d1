/*
 * Takes a pool command from record or text to the pool engine and reports on the way. The text
 * overload parses the line, calls the record overload and turns the follow-ups back into text. The
 * record overload writes the command as text for its log lines, sets the progress status, asks the
 * local settings for permission and then calls run, which looks up the pool and picks the engine
 * by its version. The two constant maps, keyed by command code, steer the permission check and the
 * status text.
 */
#include "pool_management/pool_command_manager.h"

#include "database/db_interface_manager.h"
#include "database/job_calls.h"
#include "database/local_settings.h"
#include "database/pool_data_object.h"
#include "database/pool_version.h"
#include "foundation/error.h"
#include "logging/log_show.h"
#include "logging/progress.h"
#include "pool/job_interrupted_exception.h"
#include "pool/pool_error.h"
#include "pool/pool_factory.h"
#include "pool_management/log_ids.h"
#include "pool_management/pool_operation_command_serializer.h"

namespace Pelmark {

namespace {

using namespace log_ids;

// The task's hierarchy for the failure lines: a command may fail for want
// of a task, and a failing look-up must not hide the failure being told.
std::string hierarchyForFailure(const Pool::PoolOperationCommand& command) {
  if (!command.task) return "(no task)";
  try {
    return getTaskHierarchy(static_cast<int>(command.task->id));
  } catch (...) {
    return command.task->toLogString();
  }
}

// The pool record is needed only for its format version, which selects the factory; the executor
// receives the command itself.
void run(const Pool::PoolOperationCommand& command, std::vector<Pool::PoolOperationCommand>& followUps) {
  const std::string poolGuid = command.poolDescriptor->getPoolGuid();
  DataObjects::PoolDataObject pool;
  bool found;
  {
    // The braces release the database interfaces before the engine starts its work.
    DatabaseInterfaces::DbInterfaceManager manager;
    found = manager.administratorInterface()->getPoolByGuid(poolGuid, pool);
  }
  if (!found) {
    throw VaultUtilities::Error(kFoundationModule, kError, "Attempt to execute the command for unknown pool: '%s'",
                                poolGuid.c_str());
  }
  // The factory outlives the engine's executor it made.
  const boost::shared_ptr<Pool::PoolFactory> factory =
      Pool::PoolFactory::getPoolFactory(static_cast<PoolVersion>(pool.poolVersion));
  factory->createOperationExecutor(command)->execute(followUps);
}

}  // namespace

// The pair is what isRunnable asks the local settings about: Deduplicate, for example, is checked
// as program QoPoolOp, operation Dedup. A new command code left out of this map runs without any
// check.
const std::map<int, std::pair<std::string, std::string>> PoolCommandManager::executionSettings_ = {
    {Pool::PoolOperationCommand::Verify, {"QoPoolOp", "Verify"}},
    {Pool::PoolOperationCommand::Optimize, {"QoPoolOp", "Optimize"}},
    {Pool::PoolOperationCommand::Deduplicate, {"QoPoolOp", "Dedup"}},
    {Pool::PoolOperationCommand::DeleteSafesets, {"QoMigrate", "Migrate_Delete"}},
};

// A code missing here still runs; its status then begins with "Processing".
const std::map<int, std::string> PoolCommandManager::commandDescriptions_ = {
    {Pool::PoolOperationCommand::Verify, "Checking"},
    {Pool::PoolOperationCommand::Optimize, "Optimizing"},
    {Pool::PoolOperationCommand::Deduplicate, "Deduplicating"},
    {Pool::PoolOperationCommand::DeleteSafesets, "Deleting safeset"},
};

void PoolCommandManager::execute(const boost::shared_ptr<VaultCommandSession>& session,
                                 const Pool::PoolOperationCommand& command,
                                 std::vector<Pool::PoolOperationCommand>& followUps) {
  // Declared outside the try block so that the handlers can print it; it is still empty there if
  // the serializer itself fails.
  std::string text;
  try {
    text = PoolOperationCommandSerializer::toString(command);
    session->logMaintenance(kPoolModule, kTrace, "Executing pool command: %s", text.c_str());
    // The status is set before the permission check, so a command that is then refused has already
    // replaced the session's status text.
    updateProgress(session, command);
    // A refusal returns normally with followUps untouched, so the caller sees no failure.
    if (!isRunnable(command)) return;
    run(command, followUps);
  } catch (const Pool::JobInterruptedException& e) {
    // An interrupt is logged as information and goes to the maintenance log alone, unlike the two
    // failures below.
    session->logMaintenance(kPoolModule, kInformation, "Pool operation failed for task %s. %s: %s",
                            hierarchyForFailure(command).c_str(), text.c_str(), e.what());
    throw;
  } catch (const Pool::PoolError& e) {
    log_show(kPoolModule, kError, "Pool operation failed %s: %s", text.c_str(), e.what());
    session->logMaintenance(kPoolModule, kError, "Pool operation failed for task %s. %s: %s",
                            hierarchyForFailure(command).c_str(), text.c_str(), e.what());
    // The bare throw keeps the original object, with the pool GUID, job GUID and parameters that
    // PoolErrorHandler::handleError reads from it.
    throw;
  } catch (const std::exception& e) {
    log_show(kPoolModule, kError, "Command failed %s: %s", text.c_str(), e.what());
    session->logMaintenance(kPoolModule, kError, "Command failed for task %s. %s: %s",
                            hierarchyForFailure(command).c_str(), text.c_str(), e.what());
    // Only the text survives the change of type; the new exception holds its own copy of it.
    throw PelmarkException(e.what());
  }
}

void PoolCommandManager::execute(const boost::shared_ptr<VaultCommandSession>& session, const std::string& commandText,
                                 std::vector<std::string>& followUps) {
  Pool::PoolOperationCommand command;
  PoolOperationCommandSerializer::fromString(commandText, command);
  // Set after parsing, so that the session's tag is the one that counts.
  command.tag = session->getGlobalTag();
  // The follow-ups are collected separately and converted only after execute has returned. If it
  // raises, the caller's list is unchanged; otherwise the new lines go behind those already there.
  std::vector<Pool::PoolOperationCommand> produced;
  execute(session, command, produced);
  for (const Pool::PoolOperationCommand& next : produced) {
    followUps.push_back(PoolOperationCommandSerializer::toString(next));
  }
}

bool PoolCommandManager::isRunnable(const Pool::PoolOperationCommand& command) {
  const auto setting = executionSettings_.find(command.command);
  // Codes without an entry return before the local settings are opened.
  if (setting == executionSettings_.end()) return true;
  LocalSettings settings(*command.task);
  if (settings.isRunnable(setting->second.first, setting->second.second)) return true;
  log_show(kFoundationModule, kFeatureDisabled, "%s", getTaskHierarchy(static_cast<int>(command.task->id)).c_str());
  return false;
}

// Each list item brings its own trailing blank. Verify with safesets 3 and 4 and the parameter x
// gives "Checking task H safesets( 3 4 ) ( x )", where H stands for the task's hierarchy; an empty
// list leaves out its whole bracket.
void PoolCommandManager::updateProgress(const boost::shared_ptr<VaultCommandSession>& session,
                                        const Pool::PoolOperationCommand& command) {
  const auto description = commandDescriptions_.find(command.command);
  std::string text =
      description == commandDescriptions_.end() || description->second.empty() ? "Processing" : description->second;
  text += " task " + getTaskHierarchy(static_cast<int>(command.task->id));
  if (!command.safesets.empty()) {
    text += " safesets( ";
    for (std::uint32_t safeset : command.safesets) text += std::to_string(safeset) + " ";
    text += ")";
  }
  if (!command.parameters.empty()) {
    text += " ( ";
    for (const std::string& parameter : command.parameters) text += parameter + " ";
    text += ")";
  }
  // A session whose progress could not be set up goes on without one.
  const boost::shared_ptr<VProgress> progress = session->getProgress();
  if (progress) progress->SetStatusMsg(text, 0);
}

}  // namespace Pelmark
