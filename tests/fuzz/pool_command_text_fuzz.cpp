// Fuzzes the reader of the pool command text, which arrives on command
// lines of queued jobs and in messages between programs. Over an in-memory
// database of three tasks with an online and a secondary pool, a text
// either reads into a whole command (code set, task and pool present) or
// raises a std::exception. A command read that the writer accepts reads
// back the same; the writer refuses only with std::invalid_argument.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "pool_management/pool_operation_command_serializer.h"
#include "tests/support/memory_task_database.h"

namespace {

using fuzz_support::check;
using Pelmark::PoolOperationCommandSerializer;
using Pool::PoolOperationCommand;
using vault_test::MemoryTaskDatabase;

void addTask(std::uint32_t id) {
  DataObjects::TaskDataObject task;
  task.id = id;
  task.name = "Task" + std::to_string(id);
  task.guid = "{task-" + std::to_string(id) + "}";
  task.secondaryGroup = "SEC1";
  MemoryTaskDatabase::tasks()[id] = task;
  MemoryTaskDatabase::pools()[id] = {{"{sec-1}", 0}, {"{on-1}", 0}};
  DataObjects::SecondaryStorageDataObject secondary;
  secondary.taskId = id;
  secondary.poolGuid = "{SEC-1}";
  MemoryTaskDatabase::secondaryStorages().push_back(secondary);
}

// Tasks 1, 7 and 42, each with the online pool "{on-1}" (no online area:
// its descriptor fails) and the secondary pool "{sec-1}" of group "SEC1".
void database() {
  MemoryTaskDatabase::install();
  for (std::uint32_t id : {1u, 7u, 42u}) addTask(id);
  MemoryTaskDatabase::addStorageGroup(5, DataObjects::SecondaryStorageGroup, "SEC1", "C:\\Dir\\");
}

bool sameCommand(const PoolOperationCommand& a, const PoolOperationCommand& b) {
  return a.command == b.command && a.task->id == b.task->id && a.safesets == b.safesets &&
         a.parameters == b.parameters && a.poolDescriptor->getPoolGuid() == b.poolDescriptor->getPoolGuid();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quietMachine();
  database();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PoolOperationCommand command;
  try {
    PoolOperationCommandSerializer::fromString(text, command);
  } catch (const std::exception&) {
    return 0;
  }
  check(command.command != PoolOperationCommand::kNotSet);
  check(command.task && MemoryTaskDatabase::tasks().count(command.task->id) == 1);
  check(command.poolDescriptor && command.poolDescriptor->getPoolGuid() == "{sec-1}");
  for (const std::string& parameter : command.parameters) check(!parameter.empty());

  std::string written;
  try {
    written = PoolOperationCommandSerializer::toString(command);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  PoolOperationCommand back;
  PoolOperationCommandSerializer::fromString(written, back);
  check(sameCommand(command, back));
  check(PoolOperationCommandSerializer::toString(back) == written);
  return 0;
}
