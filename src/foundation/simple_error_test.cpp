/*
 * Checks the text and id of the simple errors, the lines they log, and a derived error that names
 * a task. Logging is checked by capturing standard output and comparing it with the prefixes
 * removed.
 */
#include "foundation/simple_error.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "database/task_lock_error.h"
#include "tests/support/log_lines.h"

namespace {

// Private operator new makes the expression in the specialization below ill-formed, so
// substitution fails and this false case is chosen instead of a compile error.
template <typename T, typename = void>
struct CanNew : std::false_type {};
template <typename T>
struct CanNew<T, decltype(void(new T("x")))> : std::true_type {};

static_assert(!CanNew<Error>::value, "the simple errors are never allocated with new");

TEST(SimpleError, CarriesTextAndMessageId) {
  Error error("disk full");
  EXPECT_STREQ(error.what(), "disk full");
  EXPECT_EQ(error.getErrVal(), 4099u);
  error.setErrVal(4098);
  Error copy(error);
  EXPECT_STREQ(copy.what(), "disk full");
  EXPECT_EQ(copy.getErrVal(), 4098u);
  Error assigned("other");
  assigned = error;
  EXPECT_STREQ(assigned.what(), "disk full");
  EXPECT_EQ(assigned.getErrVal(), 4098u);
  EXPECT_STREQ(Error(nullptr).what(), "");
}

TEST(SimpleError, LogsUnderThePoolModule) {
  // The percent signs must come out unchanged, which shows the text is not used as a format.
  Error error("lost %d %s");
  testing::internal::CaptureStdout();
  error.log();
  error.setErrVal(4098);
  error.log();
  // Id 4099 gives E-0003 and 4098 gives W-0002, so the id alone sets the severity.
  EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()), "POOL-E-0003 lost %d %s\nPOOL-W-0002 lost %d %s\n");
}

TEST(SimpleError, TaskLockErrorNamesTheTask) {
  DataObjects::TaskDataObject task;
  task.name = "Daily";
  task.guid = "Server1";
  task.id = 17;
  const TaskLockError error(task);
  // The space before the closing quote belongs to the expected text.
  EXPECT_STREQ(error.what(), "Failed to acquire exclusive access to the task 'Daily (Server1, #17) '.");
  EXPECT_EQ(error.getErrVal(), 4099u);
  try {
    throw error;
  } catch (const Error& caught) {
    EXPECT_STREQ(caught.what(), error.what());
  }
}

}  // namespace
