/*
 * Drives the executor through a small derived class, since its constructor is protected, with a
 * table of recording handlers built afresh for each test. A test calls execute and then reads what
 * the handlers left behind: the codes in `ran`, the last command in `seen` and the follow-ups in
 * its own list. The cases cover dispatch, codes without a usable handler, errors raised by
 * handlers, follow-up order and the sharing of one table between executors.
 */
#include "pool/pool_operation_executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "foundation/error.h"
#include "pool/pool_error.h"

namespace {

using Pool::PoolOperationCommand;
using Pool::PoolOperationExecutor;

// An engine's executor: its table comes from the caller.
class TableExecutor : public PoolOperationExecutor {
 public:
  TableExecutor(const HandlerTable& handlers, const PoolOperationCommand& command)
      : PoolOperationExecutor(handlers, command) {}
};

// Each call makes a task of its own, so comparing task pointers can tell a shared task from a
// copied one.
PoolOperationCommand commandOf(std::int32_t code) {
  PoolOperationCommand command;
  command.command = code;
  command.task.reset(new DataObjects::TaskDataObject());
  command.task->guid = "{task-guid}";
  return command;
}

// Each handler records the code it was given and the command it saw.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    for (int code : {0, 1, 2, 3, 1000}) {
      // Code 3 gives follow-up 13 and code 1000 gives 1010, so a follow-up's code tells which
      // handler made it. The lambdas write to this fixture through `this`, so the table must not
      // be used after it.
      handlers[code] = [this, code](const PoolOperationCommand& command, std::vector<PoolOperationCommand>& follow) {
        ran.push_back(code);
        seen = command;
        PoolOperationCommand next = command;
        next.command = code + 10;
        follow.push_back(next);
      };
    }
  }

  PoolOperationExecutor::HandlerTable handlers;
  std::vector<int> ran;
  PoolOperationCommand seen;
};

TEST_F(ExecutorTest, DispatchesEachCodeToItsOwnHandler) {
  for (int code : {0, 1, 2, 3, 1000}) {
    // Cleared in each round so that the comparison below also fails when a second handler runs.
    ran.clear();
    std::vector<PoolOperationCommand> follow;
    TableExecutor(handlers, commandOf(code)).execute(follow);
    EXPECT_EQ(ran, std::vector<int>{code}) << code;
    ASSERT_EQ(follow.size(), 1u) << code;
    EXPECT_EQ(follow[0].command, code + 10);
  }
}

TEST_F(ExecutorTest, UnknownCodeRunsNoHandler) {
  // The list starts with one command, so a size still 1 afterwards shows that the failed lookup
  // left it alone.
  std::vector<PoolOperationCommand> follow(1, commandOf(2));
  TableExecutor executor(handlers, commandOf(7));
  try {
    executor.execute(follow);
    FAIL() << "no error raised";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown commmand code 7");
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(follow.size(), 1u);
}

TEST_F(ExecutorTest, UnsetCodeOfAFreshCommandIsUnknown) {
  std::vector<PoolOperationCommand> follow;
  // A fresh command holds kNotSet, the largest 32-bit signed value, which has no entry in the
  // table.
  TableExecutor executor(handlers, PoolOperationCommand());
  EXPECT_THROW(executor.execute(follow), std::invalid_argument);
  EXPECT_TRUE(ran.empty());
}

TEST_F(ExecutorTest, EntryWithoutTargetRaisesBadFunctionCall) {
  // The lookup finds this entry, so no invalid_argument is raised; the empty function itself
  // throws when it is called.
  handlers[5] = PoolOperationExecutor::Handler();
  std::vector<PoolOperationCommand> follow;
  TableExecutor executor(handlers, commandOf(5));
  EXPECT_THROW(executor.execute(follow), boost::bad_function_call);
}

TEST_F(ExecutorTest, HandlerErrorsPassThroughAsThemselves) {
  handlers[20] = [](const PoolOperationCommand& command, std::vector<PoolOperationCommand>&) {
    // No pool GUID: numbered as an unknown pool without asking the database.
    throw Pool::DisableTaskWritersError(command.task->guid, "writers of %s", command.task->guid.c_str());
  };
  handlers[21] = [](const PoolOperationCommand&, std::vector<PoolOperationCommand>&) {
    throw VaultUtilities::Error(54, 4099, 1234u);
  };
  handlers[22] = [](const PoolOperationCommand&, std::vector<PoolOperationCommand>&) { throw std::out_of_range("x"); };
  std::vector<PoolOperationCommand> follow;
  try {
    TableExecutor(handlers, commandOf(20)).execute(follow);
    FAIL() << "no error raised";
  } catch (const Pool::DisableTaskWritersError& e) {
    EXPECT_EQ(e.getErrorNumber(), 0x330002u);
    EXPECT_EQ(e.getJobGuid(), "{task-guid}");
    EXPECT_STREQ(e.what(), "writers of {task-guid}");
  }
  try {
    TableExecutor(handlers, commandOf(21)).execute(follow);
    FAIL() << "no error raised";
  } catch (const VaultUtilities::Error& e) {
    EXPECT_EQ(e.getErrorNumber(), 1234u);
    // The catch takes the base type and would accept a PoolError as well; the null cast shows that
    // the plain Error arrived as raised.
    EXPECT_EQ(dynamic_cast<const Pool::PoolError*>(&e), nullptr);
  }
  EXPECT_THROW(TableExecutor(handlers, commandOf(22)).execute(follow), std::out_of_range);
  EXPECT_TRUE(follow.empty());
}

TEST_F(ExecutorTest, FollowUpsGoAfterCommandsAlreadyInTheList) {
  std::vector<PoolOperationCommand> follow{commandOf(40), commandOf(41)};
  TableExecutor(handlers, commandOf(3)).execute(follow);
  TableExecutor(handlers, commandOf(1)).execute(follow);
  ASSERT_EQ(follow.size(), 4u);
  EXPECT_EQ(follow[0].command, 40);
  EXPECT_EQ(follow[1].command, 41);
  // The handlers of codes 3 and 1 add 3 + 10 and 1 + 10, in the order the two executors ran.
  EXPECT_EQ(follow[2].command, 13);
  EXPECT_EQ(follow[3].command, 11);
}

TEST_F(ExecutorTest, CommandReachesTheHandlerUnchanged) {
  struct Case {
    std::vector<std::uint32_t> safesets;
    std::vector<std::string> parameters;
  } cases[] = {
      {{}, {}},                                 // both lists empty
      {{9, 3, 5}, {"b", "", "a"}},              // order kept, empty parameter kept
      {{4294967295u, 0}, {"with,comma;semi"}},  // no parsing of either
  };
  for (const Case& c : cases) {
    PoolOperationCommand command = commandOf(2);
    command.safesets = c.safesets;
    command.parameters = c.parameters;
    command.tag = "tag-1";
    std::vector<PoolOperationCommand> follow;
    TableExecutor(handlers, command).execute(follow);
    EXPECT_EQ(seen.safesets, c.safesets);
    EXPECT_EQ(seen.parameters, c.parameters);
    EXPECT_EQ(seen.tag, "tag-1");
    EXPECT_EQ(seen.task, command.task);  // shared, not copied
  }
}

TEST_F(ExecutorTest, ExecutorsShareOneTableAndOutliveEachOther) {
  std::unique_ptr<TableExecutor> first(new TableExecutor(handlers, commandOf(0)));
  std::unique_ptr<TableExecutor> second(new TableExecutor(handlers, commandOf(1000)));
  // Both hold the table itself, not a copy: a change reaches them.
  handlers[1000] = [this](const PoolOperationCommand&, std::vector<PoolOperationCommand>&) { ran.push_back(-1); };
  // The copy binds to the caller's table, not to `second`, so it still works once `second` is
  // gone.
  TableExecutor copy(*second);
  std::vector<PoolOperationCommand> follow;
  first->execute(follow);
  first.reset();
  second->execute(follow);
  second.reset();
  copy.execute(follow);
  // Code 0 kept its handler and records 0; the two executors with code 1000 reach the replaced
  // entry and record -1 each.
  EXPECT_EQ(ran, (std::vector<int>{0, -1, -1}));
}

}  // namespace
