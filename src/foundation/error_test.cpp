/*
 * Checks the error type through what it shows to callers: what(), the getters and the lines
 * logShow writes. The logged() helper captures standard output and strips the log prefixes, so
 * cases compare whole lines including their codes. The copying cases change one object and then
 * look at the other, which would reveal shared causes.
 */
#include "foundation/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "logging/log_show.h"
#include "tests/support/log_lines.h"

namespace {

using VaultUtilities::Error;

// With a collecting record in options, the result is empty, because the line then goes to the
// record instead of standard output.
std::string logged(const Error& error, logopt* options = nullptr) {
  testing::internal::CaptureStdout();
  error.logShow(options);
  return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
}

TEST(VaultError, EmptyErrorsWriteNothing) {
  struct Case {
    const char* name;
    Error error;
    bool empty;
    const char* what;
  };
  // The u suffix matters for the zero: a plain 0 converts equally well to unsigned and to a null
  // format pointer, so the constructor call would be ambiguous. Cases with an empty flag still
  // have a what() text, since empty() and what() are decided separately.
  const Case cases[] = {
      {"default", Error(), true, ""},
      {"number 0", Error(84, 4104, 0u), true, "Error Number=0"},
      {"id 0", Error(84, 0, 5u), true, "Error Number=5"},
      {"empty text", Error(1, 4099, std::string()), true, ""},
      {"one character", Error(1, 4099, std::string("x")), false, "x"},
      {"number 1", Error(1, 4099, 1u), false, "Error Number=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.empty(), c.empty);
    EXPECT_STREQ(c.error.what(), c.what);
    if (c.empty) {
      EXPECT_EQ(logged(c.error), "");
    }
  }
}

TEST(VaultError, NumberTextIsSignedAndNumberedErrorsCarryNoText) {
  Error error(2, 4101, 4294967295u);
  EXPECT_STREQ(error.what(), "Error Number=-1");
  EXPECT_EQ(error.getErrorNumber(), 4294967295u);
  EXPECT_FALSE(error.isStringError());
  EXPECT_EQ(error.getErrorMessage(), "");
  EXPECT_EQ(error.getModuleId(), 2);
  EXPECT_EQ(error.getErrorId(), 4101u);
  error.setErrorId(4099);
  EXPECT_EQ(error.getErrorId(), 4099u);
}

TEST(VaultError, FormattedTextsAreCutAt8191Characters) {
  const std::string long10k(10000, 'a');
  EXPECT_EQ(VaultUtilities::formatMessage("%s", long10k.c_str()), long10k.substr(0, 8191));
  // Exactly 8,191 characters still fit, because the 8,192-byte buffer needs one byte for the
  // closing NUL.
  EXPECT_EQ(VaultUtilities::formatMessage("%s", long10k.substr(0, 8191).c_str()).size(), 8191u);
  EXPECT_EQ(VaultUtilities::formatMessage("%d-%s", 42, "x"), "42-x");

  // The "!" would be character 10,001, far behind the cut, so the expected text is 8,191 letters
  // without it.
  Error error(1, 4099, "%s!", long10k.c_str());
  EXPECT_TRUE(error.isStringError());
  EXPECT_EQ(error.getErrorNumber(), 0u);
  EXPECT_EQ(error.getErrorMessage(), long10k.substr(0, 8191));
  // The text constructor keeps the whole text.
  EXPECT_EQ(Error(1, 4099, long10k).getErrorMessage().size(), 10000u);
}

TEST(VaultError, CauseFromAnExceptionKeepsItsTextLiterally) {
  Error error(1, 4099, std::string("outer"));
  // Read as a format, this text would fetch arguments that were never passed, and %n would even
  // write through one of them.
  error.addChildError(std::runtime_error("100%s %d %n done"));
  ASSERT_EQ(error.getCausingErrors().size(), 1u);
  const Error& cause = error.getCausingErrors().front();
  EXPECT_STREQ(cause.what(), "100%s %d %n done");
  EXPECT_EQ(cause.getModuleId(), 0);
  EXPECT_EQ(cause.getErrorId(), 0u);
  EXPECT_TRUE(cause.isStringError());
  // Logged under the parent's code, the cause's text still untouched.
  EXPECT_EQ(logged(error), "QOLT-E-0003 outer\nQOLT-E-0003 100%s %d %n done\n");
}

TEST(VaultError, CopiesOwnTheirCauses) {
  Error first(1, 4099, std::string("first"));
  Error inner(1, 4099, std::string("inner"));
  inner.addChildError(Error(1, 4099, std::string("deep")));
  first.addChildError(inner);

  Error copy(first);
  copy.addChildError(Error(1, 4099, std::string("added")));
  // Alters a cause one level further down in the copy; the original's inner cause must still have
  // just "deep", so copying has to reach nested lists.
  copy.getCausingErrors().front().addChildError(Error(1, 4099, std::string("deeper")));
  EXPECT_EQ(first.getCausingErrors().size(), 1u);
  EXPECT_EQ(first.getCausingErrors().front().getCausingErrors().size(), 1u);
  EXPECT_EQ(copy.getCausingErrors().size(), 2u);

  Error assigned;
  assigned = first;
  // Emptying the source after the assignment shows that the assigned error holds its own list and
  // not a view of the other's.
  first.getCausingErrors().clear();
  EXPECT_EQ(assigned.getCausingErrors().size(), 1u);
  EXPECT_STREQ(assigned.getCausingErrors().front().getCausingErrors().front().what(), "deep");

  Error& self = assigned;
  // Assigning through a reference puts the same object on both sides; text and causes must survive
  // it.
  assigned = self;
  EXPECT_STREQ(assigned.what(), "first");
  EXPECT_EQ(assigned.getCausingErrors().size(), 1u);
}

TEST(VaultError, LogShowWritesTheErrorAndItsDirectCausesUnderItsOwnCode) {
  Error error(84, 4104, std::string("a : b"));
  Error cause(55, 4166, std::string("inner"));
  cause.addChildError(Error(1, 4099, std::string("deep")));
  error.addChildError(cause);
  // "deep" is missing because logShow does not descend into the causes of a cause, and the cause's
  // own module 55 and id 4166 do not show. The printed number is the id less 4096: 4104 gives
  // 0008, as 4099 gives 0003 elsewhere.
  EXPECT_EQ(logged(error), "DIVA-E-0008 a : b\nDIVA-E-0008 inner\n");

  // A number error logs its number text; a collecting record keeps the last line.
  logopt options;
  options.collect = true;
  EXPECT_EQ(logged(Error(39, 4099, 7u), &options), "");
  EXPECT_EQ(options.collected, "LOGS-E-0003 Error Number=7\n");
}

TEST(VaultError, MatchesModuleAndId) {
  const Error error(55, 4166, std::string("file not found"));
  EXPECT_TRUE(error.matches(55, 4166));
  EXPECT_FALSE(error.matches(55, 4165));
  EXPECT_FALSE(error.matches(54, 4166));
  // An operating-system error matches its own module and id, whatever its number.
  const Error os(2, 4101, 2u);
  // The id 4101 says what kind of error it is, while the number 2 is only a detail that matches()
  // ignores.
  EXPECT_TRUE(os.matches(2, 4101));
  EXPECT_FALSE(os.matches(2, 2));
}

TEST(VaultError, SanityCheckThrowsAnInternalError) {
  EXPECT_NO_THROW(VaultUtilities::sanityCheck(true, "a.cpp", 12));
  try {
    VaultUtilities::sanityCheck(false, "a.cpp", 12);
    // Without this line the test would pass silently if sanityCheck returned instead of throwing.
    FAIL() << "no exception";
  } catch (const Error& error) {
    EXPECT_EQ(error.getModuleId(), 0);
    EXPECT_EQ(error.getErrorId(), 4457u);
    EXPECT_TRUE(error.isStringError());
    EXPECT_STREQ(error.what(), "*** a.cpp : 12 ***");
  }
}

}  // namespace
