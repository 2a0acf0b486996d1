/*
 * Checks the command text in both directions against an in-memory task database. Writing is tested
 * with a fixed descriptor that returns any GUID it is given, so even GUIDs the database does not
 * know can be tried. Reading goes through the real lookup and builds real descriptors, which is
 * why the fixture stores tasks, pools and a storage group. Failure tests look at the record as
 * well as the error, because fields read before the failure stay in it.
 */
#include "pool_management/pool_operation_command_serializer.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "foundation/error.h"
#include "pool/disconnected_pool_storage_descriptor.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "tests/pool/pool_engine_fixture.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/raised_text.h"

namespace {

using Pelmark::PoolOperationCommandSerializer;
using Pool::PoolOperationCommand;
using vault_test::MemoryTaskDatabase;

// Task 42 "Daily" with the secondary pool "{sec-1}" (group "SEC1") and the
// online pool "{on-1}"; task 43 "Weekly". No online area: an online
// descriptor cannot be built here (the database tests build one).
class SerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MemoryTaskDatabase::clear();
    MemoryTaskDatabase::install();
    addTask(42, "Daily");
    addTask(43, "Weekly");
    // Task 42 is linked to both pools, but only {sec-1} gets a secondary storage record below.
    // That record is what separates the two branches of the reader; {on-1} falls through to the
    // online one.
    MemoryTaskDatabase::pools()[42] = {{"{sec-1}", 0}, {"{on-1}", 0}};
    DataObjects::SecondaryStorageDataObject secondary;
    secondary.taskId = 42;
    secondary.poolGuid = "{sec-1}";
    MemoryTaskDatabase::secondaryStorages().push_back(secondary);
    // The name must equal the secondaryGroup that addTask gives each task.
    MemoryTaskDatabase::addStorageGroup(5, DataObjects::SecondaryStorageGroup, "SEC1", "C:\\Sec\\");
  }
  void TearDown() override { MemoryTaskDatabase::remove(); }

  static void addTask(std::uint32_t id, const std::string& name) {
    DataObjects::TaskDataObject task;
    task.id = id;
    task.name = name;
    task.guid = "{task-" + std::to_string(id) + "}";
    task.secondaryGroup = "SEC1";
    MemoryTaskDatabase::tasks()[id] = task;
  }
  // Builds a command for task 42 without going through the reader.
  static PoolOperationCommand commandFor(std::int32_t code, const std::string& poolGuid) {
    PoolOperationCommand command;
    command.command = code;
    // The command gets its own copy of the record, so a test that changes it does not touch the
    // database.
    command.task.reset(new DataObjects::TaskDataObject(MemoryTaskDatabase::tasks()[42]));
    command.poolDescriptor.reset(new vault_test::FixedPoolDescriptor(poolGuid, "C:\\Pools\\"));
    return command;
  }
  // Starts from a new record, so whatever it returns came from the text alone.
  static PoolOperationCommand read(const std::string& text) {
    PoolOperationCommand command;
    PoolOperationCommandSerializer::fromString(text, command);
    return command;
  }
  // The text fromString raises, with the record as it was left.
  static std::string failure(const std::string& text, PoolOperationCommand& command) {
    // The record is passed by reference and filled in place, so the caller can inspect it after
    // the error.
    return vault_test::raisedText([&] { PoolOperationCommandSerializer::fromString(text, command); });
  }
};

// Pins the exact text, since other processes read it: the order of the keys, the quotes, and no
// blanks added around separators.
TEST_F(SerializerTest, WritesEachPieceInOrderWithoutBlanks) {
  PoolOperationCommand command = commandFor(1, "{sec-1}");
  command.safesets = {3, 4};
  command.parameters = {"first", "second one"};
  // The tag has no key in the text, so it must not show up in the result.
  command.tag = "not carried";
  EXPECT_EQ(PoolOperationCommandSerializer::toString(command),
            "\"PoolCmd:Cmd=1;TaskId=42;Safesets=3,4;PoolGuid={sec-1};Parameters=first,second one\"");

  // Empty lists write nothing; a disconnected pool has no GUID.
  PoolOperationCommand bare = commandFor(-5, "");
  bare.poolDescriptor.reset(new Pool::DisconnectedPoolStorageDescriptor("C:\\Export"));
  // The largest 32-bit unsigned value must be written without a sign, while the code -5 keeps its
  // own.
  bare.safesets = {4294967295u};
  EXPECT_EQ(PoolOperationCommandSerializer::toString(bare),
            "\"PoolCmd:Cmd=-5;TaskId=42;Safesets=4294967295;PoolGuid=;Parameters=\"");
}

// The round trip replaces the fixed descriptor with one chosen by the reader, so equal GUIDs alone
// would not prove the right branch was taken.
TEST_F(SerializerTest, ReadsBackWhatItWrote) {
  PoolOperationCommand command = commandFor(1, "{sec-1}");
  command.safesets = {3, 4};
  command.parameters = {"first", "second one"};
  const PoolOperationCommand back = read(PoolOperationCommandSerializer::toString(command));
  EXPECT_EQ(back.command, 1);
  ASSERT_TRUE(back.task);
  EXPECT_EQ(back.task->id, 42u);
  EXPECT_EQ(back.task->name, "Daily");  // loaded again, not only numbered
  EXPECT_EQ(back.safesets, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(back.parameters, (std::vector<std::string>{"first", "second one"}));
  ASSERT_TRUE(back.poolDescriptor);
  EXPECT_EQ(back.poolDescriptor->getPoolGuid(), "{sec-1}");
  // The cast succeeds only if the reader took {sec-1} for a secondary pool.
  EXPECT_TRUE(dynamic_cast<Pool::SecondaryPoolStorageDescriptor*>(back.poolDescriptor.get()));
  EXPECT_EQ(back.tag, "");
}

TEST_F(SerializerTest, CommandWithoutTaskOrPoolIsNotWritten) {
  PoolOperationCommand command = commandFor(1, "{sec-1}");
  command.task.reset();
  EXPECT_EQ(vault_test::raisedText([&] { PoolOperationCommandSerializer::toString(command); }),
            "PoolOperationCommand.task is null");
  // Built anew, because the task is checked first and the one removed above would hide the
  // descriptor's error.
  command = commandFor(1, "{sec-1}");
  command.poolDescriptor.reset();
  EXPECT_EQ(vault_test::raisedText([&] { PoolOperationCommandSerializer::toString(command); }),
            "PoolOperationCommand.poolDescriptor is null");
}

// Unescaped, these would read back as another command or break the quoted
// argument of a job's command line.
TEST_F(SerializerTest, RefusesValuesTheTextCannotCarry) {
  // The first row shows the danger: "{g};TaskId=7" written as it stands would read back as a GUID
  // followed by a second TaskId field. Rows with several parameters put the bad one at index 1, so
  // the index in the message is tested too.
  struct Case {
    const char* guid;
    std::vector<std::string> parameters;
    const char* field;
  } cases[] = {
      {"{g};TaskId=7", {}, "PoolOperationCommand.poolDescriptor GUID"},
      {"{g}=", {}, "PoolOperationCommand.poolDescriptor GUID"},
      {"{g}\"", {}, "PoolOperationCommand.poolDescriptor GUID"},
      {"{g}\r", {}, "PoolOperationCommand.poolDescriptor GUID"},
      {"{g}\n", {}, "PoolOperationCommand.poolDescriptor GUID"},
      {"{g}", {"ok", "x;TaskId=7"}, "PoolOperationCommand.parameters[1]"},
      {"{g}", {"a=b"}, "PoolOperationCommand.parameters[0]"},
      {"{g}", {"a,b"}, "PoolOperationCommand.parameters[0]"},
      {"{g}", {"a\" b"}, "PoolOperationCommand.parameters[0]"},
      {"{g}", {"a\r"}, "PoolOperationCommand.parameters[0]"},
      {"{g}", {"a\nb"}, "PoolOperationCommand.parameters[0]"},
      {"{g}", {"a", "", "b"}, "PoolOperationCommand.parameters[1] is empty"},
  };
  for (const Case& c : cases) {
    PoolOperationCommand command = commandFor(1, c.guid);
    command.parameters = c.parameters;
    // Caught by hand instead of with EXPECT_THROW, because the message has to be compared as well
    // as the type.
    try {
      PoolOperationCommandSerializer::toString(command);
      ADD_FAILURE() << c.field << " " << c.guid;
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 can match only at the start, so this tests that the message begins
      // with the field's name.
      EXPECT_EQ(std::string(e.what()).rfind(c.field, 0), 0u) << e.what();
    }
  }
  // A comma is a GUID's own character; blanks and other marks are carried.
  PoolOperationCommand command = commandFor(1, "{a,b}");
  command.parameters = {" spaced ", "C:\\dir", "%s"};
  EXPECT_EQ(PoolOperationCommandSerializer::toString(command),
            "\"PoolCmd:Cmd=1;TaskId=42;Safesets=;PoolGuid={a,b};Parameters= spaced ,C:\\dir,%s\"");
}

TEST_F(SerializerTest, ReadsFieldsInAnyFormAndOrder) {
  // In the row with signs, 4294967296 - 4294967254 is 42, so the negative id still finds the task,
  // and -1 becomes 4294967295. In the row with repeated keys the pool comes after the second
  // TaskId, so its descriptor is built from task 42, to which {sec-1} belongs.
  struct Case {
    const char* text;
    std::int32_t code;
    std::uint32_t task;
    std::vector<std::uint32_t> safesets;
    std::vector<std::string> parameters;
  } cases[] = {
      {"poolcmd:cmd=2;TASKID=42;safesets=1;poolGUID={sec-1};PARAMETERS=x", 2, 42, {1}, {"x"}},
      {"PoolCmd:Cmd=0;TaskId=42;Safesets=1, 2,,3;PoolGuid={sec-1};Parameters=", 0, 42, {1, 2, 3}, {}},
      {"PoolCmd:Cmd=0;TaskId=42;Safesets=1 \t2;PoolGuid={sec-1}", 0, 42, {1, 2}, {}},
      // Parameters split at commas only, blanks kept, empty pieces dropped.
      {"PoolCmd:Cmd=0;TaskId=42;PoolGuid={sec-1};Parameters=,a b,,c,", 0, 42, {}, {"a b", "c"}},
      // Runs of separators, fields without a value, unknown keys, extra pieces.
      {";;PoolCmd:Cmd=3=9;;TaskId==42;Other=1;NoValue;Safesets=;PoolGuid={sec-1};", 3, 42, {}, {}},
      // Repeated keys act again: the later code and task, safesets and parameters added.
      {"PoolCmd:Cmd=1;TaskId=43;PoolCmd:Cmd=3;TaskId=42;Safesets=1;Safesets=2;PoolGuid={sec-1};"
       "Parameters=a;Parameters=b",
       3,
       42,
       {1, 2},
       {"a", "b"}},
      // Signs: a minus negates an unsigned value modulo 2^32.
      {"PoolCmd:Cmd=+7;TaskId=-4294967254;Safesets=-1,+5;PoolGuid={sec-1}", 7, 42, {4294967295u, 5}, {}},
      {"PoolCmd:Cmd=-2147483648;TaskId=42;PoolGuid={sec-1}", std::numeric_limits<std::int32_t>::min(), 42, {}, {}},
      // Quotes are optional.
      {"\"PoolCmd:Cmd=1;TaskId=42;PoolGuid={sec-1}\"", 1, 42, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new record for every row; the lists are added to and not replaced, so a shared one would
    // carry numbers over.
    const PoolOperationCommand command = read(c.text);
    EXPECT_EQ(command.command, c.code);
    ASSERT_TRUE(command.task);
    EXPECT_EQ(command.task->id, c.task);
    EXPECT_EQ(command.safesets, c.safesets);
    EXPECT_EQ(command.parameters, c.parameters);
    ASSERT_TRUE(command.poolDescriptor);
    EXPECT_EQ(command.poolDescriptor->getPoolGuid(), "{sec-1}");
  }
}

// The two flags tell how far reading got. A missing code is noticed only at the end, so task and
// pool are both set in the first row, whereas a PoolGuid ahead of TaskId stops the reading at once
// and leaves neither.
TEST_F(SerializerTest, FailuresLeaveTheFieldsReadSoFar) {
  struct Case {
    const char* text;
    const char* raised;
    // Whether the record holds a task after the failure.
    bool task;
    // Whether it holds a pool descriptor; one whose construction raised is not stored.
    bool pool;
  } cases[] = {
      {"TaskId=42;Safesets=1;PoolGuid={sec-1};Parameters=p", "PoolOperationCommand.command is not set", true, true},
      // A lone opening quote stays part of the first key.
      {"\"PoolCmd:Cmd=1;TaskId=42;PoolGuid={sec-1}", "PoolOperationCommand.command is not set", true, true},
      // White space is an ordinary character: " TaskId" is another key.
      {"PoolCmd:Cmd=1; TaskId=42;PoolGuid={sec-1}", "PoolOperationCommand.task is null", false, false},
      {"PoolCmd:Cmd=1;TaskId=42;PoolGuid=;Parameters=", "PoolOperationCommand.poolDescriptor is null", true, false},
      {"PoolCmd:Cmd=1;PoolGuid={sec-1};TaskId=42", "PoolOperationCommand.task is null", false, false},
      {"", "PoolOperationCommand.command is not set", false, false},
      {"\"", "PoolOperationCommand.command is not set", false, false},
      {"\"\"", "PoolOperationCommand.command is not set", false, false},
      // The online pool is chosen when no secondary record names the GUID.
      {"PoolCmd:Cmd=1;TaskId=42;PoolGuid={on-1}", "There is no Primary Pool Area storage group", true, false},
      {"PoolCmd:Cmd=1;TaskId=43;PoolGuid={sec-1}", "Pool '{sec-1}' is not associated with job 'Weekly' (db id 43)",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PoolOperationCommand command;
    // Must run before the two checks below, as this call fills the record.
    EXPECT_EQ(failure(c.text, command), c.raised);
    EXPECT_EQ(static_cast<bool>(command.task), c.task);
    EXPECT_EQ(static_cast<bool>(command.poolDescriptor), c.pool);
  }
}

// The id is the only thing known about the task, so the record keeps it while the name stays
// empty.
TEST_F(SerializerTest, UnknownTaskKeepsItsIdInTheNewRecord) {
  PoolOperationCommand command;
  try {
    PoolOperationCommandSerializer::fromString("PoolCmd:Cmd=1;TaskId=77;PoolGuid={sec-1}", command);
    FAIL() << "no error raised";
  } catch (const VaultUtilities::Error& e) {
    EXPECT_STREQ(e.what(), "task not found in PoolOperationCommandSerializer: (Id 77)");
    // Module and message number are checked apart from the text, since callers can match on them.
    EXPECT_TRUE(e.matches(1, 4099));
  }
  ASSERT_TRUE(command.task);
  EXPECT_EQ(command.task->id, 77u);
  EXPECT_EQ(command.task->name, "");
  // PoolGuid comes after the failing TaskId in the text, so it was never reached.
  EXPECT_FALSE(command.poolDescriptor);
}

TEST_F(SerializerTest, NumbersAreDigitsWithAnOptionalSignOnly) {
  // 2147483648 is one more than a signed 32-bit code can hold, and 4294967296 one more than an
  // unsigned id can. A blank is an error in the code and the task id, though between safesets it
  // would only separate two numbers.
  for (const char* text : {
           "PoolCmd:Cmd= 1;TaskId=42;PoolGuid={sec-1}",
           "PoolCmd:Cmd=1 ;TaskId=42;PoolGuid={sec-1}",
           "PoolCmd:Cmd=2147483648;TaskId=42;PoolGuid={sec-1}",
           "PoolCmd:Cmd=0x10;TaskId=42;PoolGuid={sec-1}",
           "PoolCmd:Cmd=1;TaskId=4294967296;PoolGuid={sec-1}",
           "PoolCmd:Cmd=1;TaskId=4 2;PoolGuid={sec-1}",
           "PoolCmd:Cmd=1;TaskId=42;Safesets=1,x;PoolGuid={sec-1}",
           "PoolCmd:Cmd=1;TaskId=42;Safesets=4294967296;PoolGuid={sec-1}",
           "PoolCmd:Cmd=1;TaskId=42;Safesets=--1;PoolGuid={sec-1}",
       }) {
    // A new record for each text, so nothing from an earlier failure can affect the next.
    PoolOperationCommand command;
    EXPECT_THROW(PoolOperationCommandSerializer::fromString(text, command), boost::bad_lexical_cast) << text;
  }
}

// The text names neither task nor pool, yet reading succeeds because the record already has both.
// A caller that reuses a record must empty the lists itself if it wants only the new values.
TEST_F(SerializerTest, OnlyTheCodeIsResetBeforeReading) {
  PoolOperationCommand command = commandFor(2, "{sec-1}");
  command.safesets = {9};
  command.parameters = {"kept"};
  // The code comes last here: only a PoolGuid depends on an earlier field, so the lists can be
  // read before it.
  PoolOperationCommandSerializer::fromString("Safesets=1;Parameters=more;PoolCmd:Cmd=3", command);
  EXPECT_EQ(command.command, 3);
  // The old 9 stays in front and the 1 from the text is added behind it.
  EXPECT_EQ(command.safesets, (std::vector<std::uint32_t>{9, 1}));
  EXPECT_EQ(command.parameters, (std::vector<std::string>{"kept", "more"}));
  EXPECT_EQ(command.poolDescriptor->getPoolGuid(), "{sec-1}");  // the one it had

  // The largest int is "not set", whether it was there or written.
  EXPECT_EQ(failure("PoolCmd:Cmd=2147483647", command), "PoolOperationCommand.command is not set");
}

}  // namespace
