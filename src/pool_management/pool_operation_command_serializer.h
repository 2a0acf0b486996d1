#pragma once
// Pelmark::PoolOperationCommandSerializer: a pool command as one line of
// text, the form in which hosts pass it across processes (command lines of
// queued jobs, messages between programs):
//
//   "PoolCmd:Cmd=<code>;TaskId=<id>;Safesets=<n>,<n>;PoolGuid=<guid>;Parameters=<p>,<p>"
//
// quotes included. Nothing is escaped, so toString refuses a value the text
// cannot carry rather than write a line that reads back as another command.
// Reading rebuilds the objects the record points to: the task from the
// vault database, a pool descriptor for the pool GUID.

#include <string>

#include "pool/pool_operation_command.h"

namespace Pelmark {

class PoolOperationCommandSerializer {
 public:
  // std::runtime_error "PoolOperationCommand.task is null" or
  // "PoolOperationCommand.poolDescriptor is null" for a command without
  // them; std::invalid_argument naming the field for a pool GUID or
  // parameter holding ';', '=', '"', CR or LF, a parameter holding ',', or
  // an empty parameter.
  static std::string toString(const Pool::PoolOperationCommand& command);

  // Fills `command` from `text` (surrounding quotes optional; keys in any
  // letter case; fields in text order, a repeated key acting again). The
  // code is reset to "not set" first; other fields are not cleared. Raises
  // std::runtime_error when the code, the task or the pool descriptor is
  // missing at the end or the pool GUID comes before the task;
  // boost::bad_lexical_cast for a number that does not convert;
  // VaultUtilities::Error (module 1, message 4099) for a task id the
  // database does not know, after setting the new task record's id. The
  // record may then hold the fields read so far.
  static void fromString(std::string text, Pool::PoolOperationCommand& command);
};

}  // namespace Pelmark
