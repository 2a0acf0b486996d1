// What the client shows of a statement and keeps of a server's texts,
// without a database; the runner's tests follow the same through a server.

#include "installer/sql_scrubber.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A statement as a log or a message shows it: each string constant hidden,
// whatever its kind and however it is continued, and one that holds a
// password literal or sp_password not at all. A statement is private (its
// failures keep no DETAIL) where it names a password anywhere.
TEST(SqlScrubber, StatementsAreShownWithoutTheirStringConstants) {
  const std::string kPrivate = "<private string not displayed>";
  struct Case {
    std::string statement;
    std::string shown;
    bool isPrivate;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1", false},
      {"UPDATE t SET password = $1", "UPDATE t SET password = $1", true},
      {"SELECT password FROM users", "SELECT password FROM users", true},
      {"CREATE ROLE r PASSWORD NULL", "CREATE ROLE r PASSWORD NULL", true},
      {"INSERT INTO t (i, password) SELECT 5, 'Secret'", "INSERT INTO t (i, password) SELECT 5, '********'", true},
      {"SELECT 'a', e'b\\'c'';', $$d$$, $t$e';$t$, B'1', x'F', N'n', U&'u' UESCAPE '!'",
       "SELECT '********', '********', '********', '********', '********', '********', '********', '********' UESCAPE "
       "'********'",
       false},
      {"SELECT E'a'\n'\\'' || \"it's\" -- don't\n", "SELECT '********' || \"it's\" -- don't\n", false},
      {"SELECT 'a' -- c\r'b', 'c'\n/* d */'e'", "SELECT '********', '********'\n/* d */'********'", false},
      {"SELECT name'x', 1 /* it's */", "SELECT name'********', 1 /* it's */", false},
      {"SELECT 'unended; SELECT 2", "SELECT '********'", false},
      {"ALTER ROLE sa PASSWORD 'x'", kPrivate, true},
      {"alter role sa with password\n  'x'", kPrivate, true},
      {"ALTER ROLE sa PASSWORD E'x'", kPrivate, true},
      {"ALTER ROLE sa PASSWORD $$x$$", kPrivate, true},
      {"EXEC Sp_Password NULL, x, sa", kPrivate, true},
      {"UPDATE u SET Password = 'x'", kPrivate, true},
      {"ALTER ROLE sa PASSWORD \"x\"", kPrivate, true},
      {"CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password U&\"x\")", kPrivate, true},
      // A private statement's quoted names are hidden as well.
      {"SELECT \"Pw\", password FROM t", "SELECT \"********\", password FROM t", true},
      // Its literals lie elsewhere with standard_conforming_strings off.
      {"VALUES ('x\\'', 'Secret')", kPrivate, false},
      {"SELECT 'C:\\dir\\', 2", kPrivate, false},
      {"SELECT 'a\\\\b', E'\\''", "SELECT '********', '********'", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sql::shownStatement(c.statement), c.shown) << c.statement;
    EXPECT_EQ(Sql::isPrivate(c.statement), c.isPrivate) << c.statement;
  }
}

}  // namespace
