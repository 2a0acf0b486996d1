// What the client shows of a statement and keeps of a server's texts,
// without a database; the runner's tests follow the same through a server.

#include "installer/sql_scrubber.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// A statement as a log or a message shows it: each string constant hidden,
// whatever its kind and however it is continued, and one that holds a
// password literal or sp_password not at all. A statement is private (its
// failures keep no DETAIL) where it names a password anywhere; there its
// quoted names, numbers and bare words that are no keywords are hidden too,
// and an unreserved keyword after PASSWORD, since a secret written without
// quotes is one of these. What follows an opening never closed is hidden.
TEST(SqlScrubber, StatementsAreShownWithoutTheirStringConstants) {
  const std::string kPrivate = "<private string not displayed>";
  struct Case {
    std::string statement;
    std::string shown;
    bool isPrivate;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1", false},
      {"UPDATE t SET password = $1", "UPDATE ******** SET password = $1", true},
      {"SELECT password FROM users", "SELECT password FROM ********", true},
      {"CREATE ROLE r PASSWORD NULL", "CREATE ROLE ******** PASSWORD NULL", true},
      {"INSERT INTO t (i, password) SELECT 5, 'Secret'",
       "INSERT INTO ******** (********, password) SELECT ********, '********'", true},
      {"INSERT INTO users (id, name, password) VALUES (1, 'n', 918273645)",
       "INSERT INTO ******** (********, name, password) VALUES (********, '********', ********)", true},
      {"UPDATE users SET password = 918273646 WHERE id = 1.5e3",
       "UPDATE ******** SET password = ******** WHERE ******** = ********", true},
      {"ALTER ROLE r PASSWORD 73645190", "ALTER ROLE ******** PASSWORD ********", true},
      {"ALTER ROLE r PASSWORD admin VALID UNTIL $1", "ALTER ROLE ******** PASSWORD ******** VALID UNTIL $1", true},
      {"UPDATE t SET Password=DEFAULT WHERE password IS NULL",
       "UPDATE ******** SET Password=DEFAULT WHERE password IS NULL", true},
      {"SELECT 918273645, admin FROM users", "SELECT 918273645, admin FROM users", false},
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
      {"SELECT \"Pw\", password FROM t", "SELECT \"********\", password FROM ********", true},
      // Its literals lie elsewhere with standard_conforming_strings off.
      {"VALUES ('x\\'', 'Secret')", kPrivate, false},
      {"SELECT 'C:\\dir\\', 2", kPrivate, false},
      {"SELECT 'a\\\\b', E'\\''", "SELECT '********', '********'", false},
      // The server's lexer quotes all of a text from an opening never closed.
      {"SELECT 1 /* 'Secret' ", "SELECT 1 ********", false},
      {"SELECT \"Secret 'x'", "SELECT ********", false},
      {"SELECT $a$ Secret", "SELECT '********'", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sql::shownStatement(c.statement), c.shown) << c.statement;
    EXPECT_EQ(Sql::isPrivate(c.statement), c.isPrivate) << c.statement;
  }
}

// A statement is shown as the session that runs it reads it: in SJIS, GBK
// or BIG5 a character's second byte may be a backslash's, and the constant
// after it is hidden as well.
TEST(SqlScrubber, StatementsAreShownAsTheSessionsEncodingReadsThem) {
  const std::pair<const char*, const char*> encodings[] = {{"SJIS", "\x95"}, {"GBK", "\x95"}, {"BIG5", "\xA5"}};
  for (const auto& [encoding, character] : encodings) {
    const std::string statement = std::string("INSERT INTO s VALUES (E'") + character + "\\', 'Secret-143')";
    EXPECT_EQ(Sql::shownStatement(statement, Sql::TextEncoding(encoding)),
              "INSERT INTO s VALUES ('********', '********')")
        << encoding;
  }
}

// What the client keeps of a server's text about a text it sent: the text's
// values hidden; in a private text its bare words and numbers too, where
// the server quotes them as a name, and nowhere else (a script's words are
// the server's own words as well); and all that the server's lexer quotes
// of a text left open.
TEST(SqlScrubber, ServerTextsKeepNoneOfTheTextsValues) {
  struct Case {
    std::string text;
    std::string serverText;
    std::string kept;
  };
  const Case cases[] = {
      {"SELECT 'Secret-1'::int", "invalid input syntax for type integer: \"Secret-1\"",
       "invalid input syntax for type integer: \"********\""},
      {"SELECT 1 /* 'Secret-2' ", "unterminated /* comment at or near \"/* 'Secret-2' \"",
       "unterminated /* comment at or near \"********\""},
      {"SELECT \"x 'Secret-3'", "unterminated quoted identifier at or near \"\"x 'Secret-3'\"",
       "unterminated quoted identifier at or near \"********\""},
      {"UPDATE users SET password = Hunter918 WHERE id = 4", "column \"hunter918\" does not exist",
       "column \"********\" does not exist"},
      {"UPDATE users SET password = 918273646", "value \"918273646\" is out of range for type smallint",
       "value \"********\" is out of range for type smallint"},
      {"UPDATE users SET password = 'x' WHERE Revision = 1", "Could not set the schema revision",
       "Could not set the schema revision"},
      {"INSERT INTO pw132 (i, password) VALUES (5, 'x')",
       "duplicate key value violates unique constraint \"pw132_password_key\"",
       "duplicate key value violates unique constraint \"pw132_password_key\""},
      // A text that names no password keeps them.
      {"SELECT hunter918", "column \"hunter918\" does not exist", "column \"hunter918\" does not exist"},
  };
  for (const Case& c : cases) {
    const Sql::Scrubber scrubber(c.text, nullptr, true);
    EXPECT_EQ(Sql::scrubbed(&scrubber, c.serverText), c.kept) << c.text;
  }
  // A text of our own keeps its words, but not what the lexer quotes of it left open.
  EXPECT_EQ(Sql::scrubbed(nullptr, "unterminated quoted string at or near \"'x\""),
            "unterminated quoted string at or near \"********\"");
}

}  // namespace
