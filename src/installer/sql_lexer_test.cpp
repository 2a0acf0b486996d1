// The client's reading of a text as the server's lexer reads it, without a
// database; sql_client_test.cpp measures it against the server's own reading.

#include "installer/sql_lexer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace {

// A text's statements as the server's own lexer reads them: the count
// that bounds a text sent whole, and the statements sent one by one where
// the split is certain. A string constant goes on past its closing quote
// where a quote follows across blanks and -- comments holding a line end,
// in the same mode (E'a'<LF>'\'' is one literal, its \' a quote). A text
// that may change how the server reads text is never split.
TEST(SqlStatements, AreCountedAndSplitAsTheServerReadsThem) {
  using Split = std::optional<std::vector<std::string>>;
  struct Case {
    std::string text;
    std::size_t count;
    Split statements;
  };
  const Case cases[] = {
      {"SELECT 1", 1, Split{{"SELECT 1"}}},
      {"SELECT 1; SELECT 2", 2, Split{{"SELECT 1", "SELECT 2"}}},
      {"SELECT 1;", 2, Split{{"SELECT 1"}}},  // never fewer: an empty one counts, but gives no answer
      {" ; -- c\n;/* ; */SELECT 1 /* y */ ;\f", 4, Split{{"SELECT 1"}}},
      {"SELECT ';', E'\\';'; SELECT 'it''s;'", 2, Split{{"SELECT ';', E'\\';'", "SELECT 'it''s;'"}}},
      {"SELECT 'C:\\'; SELECT 2", 2, Split{{"SELECT 'C:\\'", "SELECT 2"}}},  // a backslash ends no plain literal
      {"SELECT name'\\'; SELECT e'\\';'", 2, Split{{"SELECT name'\\'", "SELECT e'\\';'"}}},
      {"SELECT \"a;\"\"b\" FROM t; SELECT U&\"c;\"", 2, Split{{"SELECT \"a;\"\"b\" FROM t", "SELECT U&\"c;\""}}},
      {"SELECT B'1;', X';', N';', U&';'; SELECT 2", 2, Split{{"SELECT B'1;', X';', N';', U&';'", "SELECT 2"}}},
      {"SELECT 1 -- ; not here\n; SELECT /* ; /* nested; */ ; */ 2", 2,
       Split{{"SELECT 1", "SELECT /* ; /* nested; */ ; */ 2"}}},
      {"SELECT /*/ ; */ 1 +/*;*/ 2; SELECT 3", 2, Split{{"SELECT /*/ ; */ 1 +/*;*/ 2", "SELECT 3"}}},
      // A carriage return ends a comment, alone or before a line feed.
      {"SELECT 1 -- c\r; SELECT 2 -- ;\r\n; SELECT 3--;", 3, Split{{"SELECT 1", "SELECT 2", "SELECT 3"}}},
      {"DO $$ BEGIN PERFORM 1; END $$; DO $body$ x; $$ ; $body$", 2,
       Split{{"DO $$ BEGIN PERFORM 1; END $$", "DO $body$ x; $$ ; $body$"}}},
      {"SELECT $1; SELECT a$b$; SELECT 3", 3, Split{{"SELECT $1", "SELECT a$b$", "SELECT 3"}}},
      {"SELECT some'x;'", 1, Split{{"SELECT some'x;'"}}},
      {"", 1, Split{std::vector<std::string>{}}},
      // Continued literals.
      {"SELECT E'a'\n'\\';'; SELECT 2; --'", 3, Split{{"SELECT E'a'\n'\\';'", "SELECT 2"}}},
      {"SELECT E'a' -- c\r'\\';'; SELECT 2", 2, Split{{"SELECT E'a' -- c\r'\\';'", "SELECT 2"}}},
      {"SELECT e'a'\r\n-- ;\n\t\f'\\';'; SELECT 2", 2, Split{{"SELECT e'a'\r\n-- ;\n\t\f'\\';'", "SELECT 2"}}},
      {"SELECT E'a'\n'\\'; SELECT 2", 1, std::nullopt},  // its \' a quote: left open
      {"SELECT U&'a'\n'\\'; SELECT N'b'\r'\\'", 2, Split{{"SELECT U&'a'\n'\\'", "SELECT N'b'\r'\\'"}}},
      {"SELECT B'1'\n'0;'; SELECT X'F'\n';'", 2, Split{{"SELECT B'1'\n'0;'", "SELECT X'F'\n';'"}}},
      // Not continued: no line end, a /* comment */, \v, a dollar quote, a comment to the end.
      {"SELECT E'a' '\\'; SELECT 2", 2, Split{{"SELECT E'a' '\\'", "SELECT 2"}}},
      {"SELECT E'a'\n/* c */'\\'; SELECT 2", 2, Split{{"SELECT E'a'\n/* c */'\\'", "SELECT 2"}}},
      {"SELECT E'a'\n\v'\\'; SELECT 2", 2, Split{{"SELECT E'a'\n\v'\\'", "SELECT 2"}}},
      {"SELECT $$a$$\n'\\'; SELECT 2", 2, Split{{"SELECT $$a$$\n'\\'", "SELECT 2"}}},
      {"SELECT E'a'\n-- '", 1, Split{{"SELECT E'a'"}}},
      // Sent whole: they may change how the server reads what follows.
      {"SET standard_conforming_strings = off; SELECT 'C:\\new\\table'", 2, std::nullopt},
      {"SELECT set_config('backslash_quote', 'off', false); SELECT E'\\''", 2, std::nullopt},
      {"SET LOCAL Client_Encoding TO 'SJIS'; SELECT 1", 2, std::nullopt},
      {"SET NAMES 'SJIS'; SELECT 1", 2, std::nullopt},
      {"RESET ALL; SELECT 1", 2, std::nullopt},
      {"SELECT Set_Config('standard' || '_conforming_strings', 'off', true); SELECT 2", 2, std::nullopt},
      {"SELECT 1; -- STANDARD_CONFORMING_STRINGS\nSELECT 2", 2, std::nullopt},
      // Sent whole: left open, refused by the server's lexer, split by more than semicolons.
      {"SELECT 'unended; SELECT 2", 1, std::nullopt},
      {"SELECT 1 /* unended; SELECT 2", 1, std::nullopt},
      {"SELECT $a$ unended; SELECT 2", 1, std::nullopt},
      {"SELECT E'unended\\'; SELECT 2", 1, std::nullopt},
      {"SELECT 1abc; SELECT 2", 2, std::nullopt},
      {"SELECT 1$a$; $a$", 1, std::nullopt},  // a dollar quote after the refused number
      {"SELECT 1.5e; SELECT 2", 2, std::nullopt},
      {std::string("SELECT 1;\0SELECT 2", 18), 2, std::nullopt},
      {"CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; SELECT 2); SELECT 3", 3, std::nullopt},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END; SELECT 2", 3, std::nullopt},
      // Sent whole: they end, open or mark the transaction themselves, or copy.
      {"BEGIN; SELECT 1; COMMIT", 3, std::nullopt},
      {"SELECT 1; Start Transaction", 2, std::nullopt},
      {"SAVEPOINT s; SELECT 1", 2, std::nullopt},
      {"SELECT 1; /* c */ end", 2, std::nullopt},
      {"COPY t FROM STDIN; SELECT 1", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sql::statementsIn(c.text), c.count) << c.text;
    EXPECT_EQ(Sql::statementsOf(c.text), c.statements) << c.text;
  }
}

// In a client encoding whose characters may hold an ASCII byte, a text is
// read by its characters, as the server reads it: a character's second
// byte is no backslash (SJIS, GBK, BIG5, GB18030), in a literal or a dollar
// quote's tag, while a one-byte character (SJIS's half-width kana) takes
// nothing after it. In UTF8 the same bytes read otherwise (the server
// refuses them there).
TEST(SqlStatements, AreReadByTheCharactersOfTheSessionsEncoding) {
  const auto issued = [](const char* character) {
    return std::string("INSERT INTO c VALUES (length(E'") + character + "\\')); SELECT 1/0; --'))";
  };
  const auto inserted = [](const char* character) {
    return std::string("INSERT INTO c VALUES (length(E'") + character + "\\'))";
  };
  struct Case {
    const char* encoding;
    std::string text;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"SJIS", issued("\x95"), {inserted("\x95"), "SELECT 1/0"}},
      {"Shift_JIS", issued("\x95"), {inserted("\x95"), "SELECT 1/0"}},
      {"GBK", issued("\x95"), {inserted("\x95"), "SELECT 1/0"}},
      {"BIG5", issued("\xA5"), {inserted("\xA5"), "SELECT 1/0"}},
      {"GB18030", issued("\x95"), {inserted("\x95"), "SELECT 1/0"}},
      {"SJIS", "SELECT E'\xB1\\'; SELECT 2'", {"SELECT E'\xB1\\'; SELECT 2'"}},
      {"SJIS", "SELECT $\x95\\$; $\x95\\$, 2; SELECT 3", {"SELECT $\x95\\$; $\x95\\$, 2", "SELECT 3"}},
      {"UTF8", issued("\x95"), {issued("\x95")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sql::lex(c.text, false, Sql::TextEncoding(c.encoding)).statements, c.statements)
        << c.encoding << ": " << c.text;
  }
  EXPECT_TRUE(Sql::mayHideQuotes("Shift_JIS"));
  EXPECT_TRUE(Sql::mayHideQuotes("no such encoding"));
  EXPECT_FALSE(Sql::mayHideQuotes("EUC_JP"));
}

// Where the server stopped at a statement of a text (it failed it, or its
// answer was cut off), what before it may stand committed: a COMMIT, END or
// PREPARE TRANSACTION before it, or a CALL or DO up to it that ran outside
// a transaction block (a text of one statement, the session in none: the
// server runs a longer text in a block of its own). A reading that is not
// certain takes the first statement that may commit, wherever it stands,
// unless the server stopped at its first, which begins where the text does.
TEST(SqlStatements, TellWhichOfThemMayHaveCommitted) {
  constexpr std::size_t kNone = std::string::npos;
  struct Case {
    std::string text;
    bool inTransaction;
    std::size_t stoppedAt;
    std::size_t committing;  // kNone for none
  };
  const std::string locked = "BEGIN; INSERT INTO t VALUES (1); COMMIT; SET lock_timeout = 300; LOCK TABLE h";
  const Case cases[] = {
      {locked, false, 4, 2},
      {locked, false, 2, kNone},  // the COMMIT failed: it rolled back
      {"INSERT INTO t VALUES (1); END; INSERT INTO t VALUES (2); Commit And Chain; SELECT 1/0", false, 4, 3},
      {"INSERT INTO t VALUES (1); COMMIT; SELECT 1/0", true, 2, 1},
      {"BEGIN; INSERT INTO t VALUES (1); ROLLBACK; SELECT 1/0", false, 3, kNone},
      {"SELECT 1/0; COMMIT", false, 0, kNone},
      {"PREPARE TRANSACTION 'x'; SELECT 1/0", false, 1, 0},
      {"PREPARE q AS SELECT 1; EXECUTE q; SELECT 1/0", false, 2, kNone},
      {"CALL p()", false, 0, 0},
      {"do $$ BEGIN COMMIT; END $$;", false, 0, 0},
      {"CALL p()", true, 0, kNone},  // inside the session's transaction it may not commit
      {"CALL p(); SELECT 1/0", false, 1, kNone},
      {"SELECT 1; DO $$ BEGIN COMMIT; END $$", false, 1, kNone},
      {"CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; SELECT 2); COMMIT; SELECT 1/0", false, 1, 2},
      {"CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; SELECT 2); COMMIT; SELECT 1/0", false, 0, kNone},
      {"CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; CALL p())", false, 1, 1},
      {"DO $$ BEGIN COMMIT; END $$; CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; COMMIT)", false, 0, 0},
      {"DO $$ BEGIN COMMIT; END $$; CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; COMMIT)", true, 0, kNone},
  };
  for (const Case& c : cases) {
    const std::optional<std::size_t> committing =
        Sql::committingStatement(Sql::lex(c.text), c.inTransaction, c.stoppedAt);
    EXPECT_EQ(committing.value_or(kNone), c.committing) << c.text << " stopped at " << c.stoppedAt;
  }
}

}  // namespace
