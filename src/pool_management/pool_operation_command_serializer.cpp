/*
 * Turns a pool command into one quoted line of text and back. Writing checks the two pointers and
 * every free-text value before it composes anything. Reading strips the quotes, splits at ';' and
 * then at '=', and acts on each known key as it comes, loading the task from the database and
 * building a pool descriptor from that task. TaskId must therefore stand before PoolGuid. What is
 * missing is judged only after the last field, so a failed read can leave the record partly
 * filled.
 */
#include "pool_management/pool_operation_command_serializer.h"

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>

#include "database/db_interface_manager.h"
#include "foundation/error.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_descriptor_for_peripheral.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "pool_management/log_ids.h"

namespace Pelmark {

namespace {

using namespace log_ids;

const char kQuote = '"';
// Shared by writing and reading, so both report a missing object in the same words.
const char kTaskNull[] = "PoolOperationCommand.task is null";
const char kDescriptorNull[] = "PoolOperationCommand.poolDescriptor is null";

// The pieces of `text` between separators; runs of separators count as one
// and empty pieces are dropped.
template <class IsSeparator>
std::vector<std::string> piecesOf(const std::string& text, IsSeparator isSeparator) {
  std::vector<std::string> pieces;
  std::string::size_type begin = 0;
  while (begin < text.size()) {
    std::string::size_type end = begin;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    // Two separators in a row give end equal to begin, and nothing is added: "1, 2,,3" split at
    // commas and blanks gives 1, 2 and 3.
    if (end > begin) pieces.push_back(text.substr(begin, end - begin));
    // Steps over the separator; after the last piece begin is size + 1, which ends the loop.
    begin = end + 1;
  }
  return pieces;
}

std::vector<std::string> piecesAt(const std::string& text, char separator) {
  return piecesOf(text, [separator](char c) { return c == separator; });
}

// Characters that would end a field, a value or the quoted text, or the line.
bool breaksTheText(char c) { return c == ';' || c == '=' || c == kQuote || c == '\r' || c == '\n'; }

// Parameters are held to two more rules than the GUID, because they share one field: a comma would
// split one in two, and an empty one would vanish when the pieces are read back.
void checkCarried(const std::string& value, bool isParameter, const std::string& field) {
  if (isParameter && value.empty()) {
    throw std::invalid_argument(field + " is empty: the command text cannot carry an empty parameter");
  }
  for (char c : value) {
    if (breaksTheText(c) || (isParameter && c == ',')) {
      throw std::invalid_argument(field + " holds a character the command text cannot carry (" +
                                  (isParameter ? "';', '=', ',', '\"', CR or LF" : "';', '=', '\"', CR or LF") + ")");
    }
  }
}

void readTask(const std::string& value, Pool::PoolOperationCommand& command) {
  // The whole value must convert, but a minus is accepted and wraps modulo 2^32. The conversion
  // comes first, so a bad number leaves the previous task in place.
  const std::uint32_t id = boost::lexical_cast<std::uint32_t>(value);
  command.task.reset(new DataObjects::TaskDataObject());
  bool found;
  {
    // The inner block ends the manager's life before the result is judged, so it is gone when the
    // error below is raised.
    DatabaseInterfaces::DbInterfaceManager manager;
    found = manager.administratorInterface()->selectTaskByID(id, *command.task);
  }
  if (!found) {
    command.task->id = id;
    throw VaultUtilities::Error(kFoundationModule, kError, "task not found in PoolOperationCommandSerializer: (Id %u)",
                                id);
  }
}

void readPool(const std::string& guid, Pool::PoolOperationCommand& command) {
  // The descriptor is the task's pool: without the task there is none to build.
  if (!command.task) throw std::runtime_error(kTaskNull);
  // The task decides as well as the GUID: whatever is not a secondary pool of this task is treated
  // as online, and an unsuitable GUID is left for that descriptor to reject.
  if (Pool::isSecondaryPool(guid, *command.task)) {
    command.poolDescriptor.reset(new Pool::SecondaryPoolStorageDescriptor(guid, *command.task));
  } else {
    command.poolDescriptor.reset(new Pool::OnlinePoolStorageDescriptor(guid, *command.task));
  }
}

}  // namespace

std::string PoolOperationCommandSerializer::toString(const Pool::PoolOperationCommand& command) {
  if (!command.task) throw std::runtime_error(kTaskNull);
  if (!command.poolDescriptor) throw std::runtime_error(kDescriptorNull);
  const std::string guid = command.poolDescriptor->getPoolGuid();
  // Passed as no parameter, so a comma is allowed and so is the empty GUID of a disconnected pool.
  checkCarried(guid, false, "PoolOperationCommand.poolDescriptor GUID");
  for (std::size_t n = 0; n < command.parameters.size(); ++n) {
    checkCarried(command.parameters[n], true, "PoolOperationCommand.parameters[" + std::to_string(n) + "]");
  }

  // TaskId is written ahead of PoolGuid because fromString needs the task to build the descriptor.
  std::string text =
      "\"PoolCmd:Cmd=" + std::to_string(command.command) + ";TaskId=" + std::to_string(command.task->id) + ";Safesets=";
  // Numbers need no check, as their digits cannot clash with a separator. An empty list leaves
  // "Safesets=", which the reader skips.
  for (std::size_t n = 0; n < command.safesets.size(); ++n) {
    if (n) text += ',';
    text += std::to_string(command.safesets[n]);
  }
  text += ";PoolGuid=" + guid + ";Parameters=";
  for (std::size_t n = 0; n < command.parameters.size(); ++n) {
    if (n) text += ',';
    text += command.parameters[n];
  }
  return text + kQuote;
}

void PoolOperationCommandSerializer::fromString(std::string text, Pool::PoolOperationCommand& command) {
  // Marks the code as missing until a field sets it; the check at the end relies on this.
  command.command = Pool::PoolOperationCommand::kNotSet;
  if (!text.empty() && text.front() == kQuote && text.back() == kQuote) {
    // A lone quote is front and back at once; size - 2 would wrap below zero, so it is turned into
    // empty text instead.
    text = text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
  }
  for (const std::string& field : piecesAt(text, ';')) {
    const std::vector<std::string> pieces = piecesAt(field, '=');
    // "Parameters=" yields only its key and is skipped, leaving the list as it was. Pieces after
    // the second are ignored, so "PoolCmd:Cmd=3=9" sets 3.
    if (pieces.size() < 2) continue;
    const std::string& key = pieces[0];
    const std::string& value = pieces[1];
    // Whole keys compared: a NUL inside one makes it another key.
    if (boost::algorithm::iequals(key, "PoolCmd:Cmd")) {
      command.command = boost::lexical_cast<std::int32_t>(value);
    } else if (boost::algorithm::iequals(key, "TaskId")) {
      readTask(value, command);
    } else if (boost::algorithm::iequals(key, "Safesets")) {
      // White space separates numbers here, unlike in the other fields. The cast is needed because
      // isspace is undefined for negative char values.
      for (const std::string& number :
           piecesOf(value, [](char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); })) {
        command.safesets.push_back(boost::lexical_cast<std::uint32_t>(number));
      }
    } else if (boost::algorithm::iequals(key, "PoolGuid")) {
      readPool(value, command);
    } else if (boost::algorithm::iequals(key, "Parameters")) {
      // Split at commas only, so blanks inside or around a parameter are kept.
      for (const std::string& parameter : piecesAt(value, ',')) command.parameters.push_back(parameter);
    }
  }
  // Also true when the text itself carries the value of kNotSet.
  if (command.command == Pool::PoolOperationCommand::kNotSet) {
    throw std::runtime_error("PoolOperationCommand.command is not set");
  }
  // Objects the caller's record already held satisfy these two checks, so a text without TaskId
  // and PoolGuid can succeed.
  if (!command.task) throw std::runtime_error(kTaskNull);
  if (!command.poolDescriptor) throw std::runtime_error(kDescriptorNull);
}

}  // namespace Pelmark
