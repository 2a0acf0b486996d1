// The SQL client against this process's throwaway PostgreSQL cluster,
// recorded as the instance ".\VUVADE_DE".

#include "installer/sql_client.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"
#include "tests/support/postgres_cluster.h"

namespace {

const char* const kMaster = "Data Source=.\\VUVADE_DE;Initial Catalog=master;Integrated Security=SSPI;Pooling=false;";

class SqlClient : public ::testing::Test {
 protected:
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    corvell_testing::useClusterInstance();
    said_ = vault_test::root() + "/said";
  }

  // Runs `statement` in a child, on a connection whose server process the
  // child stops first (SIGSTOP), as the account that runs the server may:
  // what the failure said, or "hung" for a child still waiting past any
  // bound. The server process is let go again, however the child ended.
  std::string failureOnAStoppedServer(const std::function<void(Sql::Connection&)>& statement) {
    const std::string pidFile = vault_test::root() + "/backend";
    ::unlink(said_.c_str());
    ::unlink(pidFile.c_str());
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      Sql::Connection connection(kMaster);
      connection.open();
      // Its session time-out set already, so that the statement is the first sent.
      const std::string backend = Sql::Command(connection, "SELECT pg_backend_pid()", 1).executeScalar().value_or("");
      vault_test::write_file(pidFile, backend);
      if (::kill(std::atoi(backend.c_str()), SIGSTOP) != 0) return 3;
      // Given up on in tenths of its bound, once nothing can answer it.
      Sql::setBoundSecond(std::chrono::milliseconds(100));
      try {
        statement(connection);
      } catch (const Sql::Error& error) {
        vault_test::write_file(said_, error.what());
        return error.timedOut() && !connection.isOpen() ? 0 : 1;
      }
      return 2;
    });
    const int answer = child.wait_for(30);
    const int backend = std::atoi(vault_test::file_contents(pidFile).c_str());
    if (backend > 0) ::kill(backend, SIGCONT);
    if (answer == vault_test::ForkedChild::kHung) return "hung";
    EXPECT_EQ(answer, 0);
    return vault_test::file_contents(said_);
  }

  std::string said_;
};

// Whatever the form of the statement (one or several, with parameters, as
// non-query, scalar or reader, or too long to be sent while the server
// reads nothing), one the server never answers fails at its time-out and
// the grace past it: cancelled, its connection closed, naming the statement
// and its time-out, and never a password it carries.
TEST_F(SqlClient, AStatementTheServerNeverAnswersFailsAtItsBound) {
  const std::string longText = "SELECT '" + std::string(4 << 20, 'x') + "'";
  struct Case {
    const char* what;
    std::function<void(Sql::Connection&)> statement;
    std::string shown;
  };
  const Case cases[] = {
      {"scalar", [](Sql::Connection& c) { Sql::Command(c, "SELECT 1", 1).executeScalar(); }, "'SELECT 1'"},
      {"several with a reader", [](Sql::Connection& c) { Sql::Command(c, "SELECT 1; SELECT 2", 1).executeReader(); },
       "'SELECT 1' (statement 1 of the text's 2)"},
      {"several sent whole", [](Sql::Connection& c) { Sql::Command(c, "SELECT 1; BEGIN", 1).executeNonQuery(); },
       "'SELECT 1; BEGIN'"},
      {"parameters",
       [](Sql::Connection& c) {
         Sql::Command command(c, "SELECT $1::text", 1);
         command.addParameter(std::string("value"));
         command.executeNonQuery();
       },
       "'SELECT $1::text'"},
      {"a password",
       [](Sql::Connection& c) { Sql::Command(c, "ALTER ROLE nosuch PASSWORD 'Secret-91'", 1).executeNonQuery(); },
       "'<private string not displayed>'"},
      {"a password among several",
       [](Sql::Connection& c) {
         Sql::Command(c, "ALTER ROLE nosuch PASSWORD 'Secret-91'; SELECT 2", 1).executeNonQuery();
       },
       "'<private string not displayed>' (statement 1 of the text's 2)"},
      {"too long to send", [&](Sql::Connection& c) { Sql::Command(c, longText, 1).executeNonQuery(); },
       "'" + longText.substr(0, 200) + "...'"},
      {"another time-out", [](Sql::Connection& c) { Sql::Command(c, "SELECT 2", 2).executeScalar(); },
       "'SELECT set_config('statement_timeout', $1, false)'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string said = failureOnAStoppedServer(c.statement);
    const std::string seconds = c.shown.rfind("'SELECT set_config", 0) == 0 ? "2" : "1";
    const std::string each = c.shown == "'SELECT 1; BEGIN'" ? " for each of the 2 statements left" : "";
    EXPECT_EQ(said, "Timeout expired: the server did not answer within the statement's time-out of " + seconds +
                        " seconds" + each +
                        " and 5 more; the statement was cancelled and its connection closed: " + c.shown);
  }
  // The server is whole: a new connection is served.
  Sql::Connection connection(kMaster);
  connection.open();
  EXPECT_EQ(Sql::Command(connection, "SELECT 7").executeScalar().value_or(""), "7");
}

// What the installer runs still answers as PQexec answers: the last
// result of several, the failure where one failed, a time-out the server
// keeps itself in its own words, and a connection that stays open.
TEST_F(SqlClient, StatementsAnswerAsTheyDid) {
  Sql::Connection connection(kMaster);
  connection.open();
  EXPECT_EQ(Sql::Command(connection, "SELECT 1; SELECT 2").executeScalar().value_or(""), "2");
  Sql::Command parameters(connection, "SELECT $1::int + 1");
  parameters.addParameter(std::string("41"));
  EXPECT_EQ(parameters.executeScalar().value_or(""), "42");
  Sql::Reader rows = Sql::Command(connection, "SELECT g FROM generate_series(1, 3) g").executeReader();
  std::string read;
  while (rows.read()) read += rows.getString(0);
  EXPECT_EQ(read, "123");
  const auto failureOf = [&](const char* text) -> std::string {
    try {
      Sql::Command(connection, text).executeScalar();
    } catch (const Sql::Error& error) {
      return error.number() + (error.timedOut() ? " timed out: " : ": ") + error.message();
    }
    return "ran";
  };
  EXPECT_EQ(failureOf("SELECT 1; SELECT 1/0; SELECT 3"), "22012: division by zero");
  EXPECT_EQ(failureOf("SET statement_timeout = 50; SELECT pg_sleep(10)"),
            "57014: canceling statement due to statement timeout");
  EXPECT_TRUE(connection.isOpen());
  EXPECT_EQ(Sql::Command(connection, "SELECT 'still'").executeScalar().value_or(""), "still");
  const auto scalar = [&](const char* text) { return Sql::Command(connection, text).executeScalar().value_or(""); };
  // A text is one transaction: a failure leaves nothing of it, and no transaction open.
  EXPECT_EQ(failureOf("CREATE TABLE one129 (a int); INSERT INTO one129 VALUES (1); SELECT 1/0"),
            "22012: division by zero");
  EXPECT_FALSE(connection.inTransaction());
  EXPECT_EQ(scalar("SELECT to_regclass('one129') IS NULL"), "t");
  // Its own transaction block, which LOCK TABLE needs.
  EXPECT_EQ(scalar("CREATE TEMP TABLE locked129 (a int); LOCK TABLE locked129; SELECT 'locked'"), "locked");
  EXPECT_EQ(Sql::Command(connection,
                         "CREATE TEMP TABLE rows129 AS SELECT generate_series(1, 3) g; "
                         "UPDATE rows129 SET g = g + 1")
                .executeNonQuery(),
            3);
  // A COMMIT that fails fails the text, as the end of one sent whole does.
  EXPECT_EQ(failureOf("CREATE TABLE deferred129 (a int UNIQUE DEFERRABLE INITIALLY DEFERRED); "
                      "INSERT INTO deferred129 VALUES (1), (1)"),
            "23505: duplicate key value violates unique constraint \"deferred129_a_key\"");
  EXPECT_EQ(scalar("SELECT to_regclass('deferred129') IS NULL"), "t");
  // Refused where a text sent whole is refused, in the same words.
  EXPECT_EQ(failureOf("SELECT 1; VACUUM"), "25001: VACUUM cannot run inside a transaction block");
  // A text that ends its transaction itself runs whole, as the server runs it.
  EXPECT_EQ(failureOf("BEGIN; CREATE TABLE own129 (a int); COMMIT; INSERT INTO own129 VALUES (1); SELECT 1/0"),
            "22012: division by zero");
  EXPECT_EQ(scalar("SELECT count(*) FROM own129"), "0");
  // Inside the session's transaction, a text is part of it.
  Sql::Command(connection, "BEGIN").executeNonQuery();
  EXPECT_EQ(
      scalar("CREATE TABLE session129 (a int); INSERT INTO session129 VALUES (1); SELECT count(*) FROM session129"),
      "1");
  EXPECT_TRUE(connection.inTransaction());
  Sql::Command(connection, "ROLLBACK").executeNonQuery();
  EXPECT_EQ(scalar("SELECT to_regclass('session129') IS NULL"), "t");
}

// A text's statements as the server's own lexer reads them: the count
// that bounds a text sent whole, and the statements sent one by one where
// the split is certain.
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

// Texts made at random from pieces that hide or end statements (semicolons
// in literals of every kind, quoted names, comments ended by LF, CR or CR
// LF, nested comments, dollar quotes, names and numbers against quotes and
// dollars), measured by the server: run whole, a text answers once for each
// statement the splitter gives, and each of these run alone answers as the
// whole text did in its place.
TEST_F(SqlClient, TheSplitterGivesTheStatementsTheServerAnswers) {
  const char* const values[] = {
      "';'",
      "'it''s;'",
      "E'\\';'",
      "E'\\\\'",
      "E'\\x41;'",
      "'C:\\'",
      "'\\' || ';'",
      "name'\\'",
      "text'--;'",
      "$$;$$",
      "$t$ $$ ; $t$",
      "$a1$;$a1$",
      "U&'\\0041;'",
      "B'101'",
      "X'1F'",
      "N'n;'",
      "1 AS \"a;\"\"b\"",
      "1 AS a$b$",
      "'a'\n'b'",
      "'a'\r'b'",
      "'a' -- ;\r'b'",
      "'x' /* ' */",
      "1+/*;*/2",
      "4--;\r+1",
      "4--;\n+1",
      "6/*/ ; /* ; */ ; */",
      ".5e1",
      "1.5",
      "7 -- ;\r\n",
      "(8)",
  };
  const char* const separators[] = {";", ";;", "; -- ;\n", "; -- ;\r", ";\r\n", " ;\f", "/* ; */;", "\t;\r;"};
  const char* const ends[] = {"", ";", "; -- ;", ";/*;*/", "--;", " ;\r"};
  PGconn* conn = PQconnectdb(vault_test::PostgresCluster::shared().conninfo("postgres").c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  const auto answers = [&](const std::string& text) {
    std::vector<std::string> values;
    PQsendQuery(conn, text.c_str());
    while (PGresult* result = PQgetResult(conn)) {
      values.push_back(PQresultStatus(result) == PGRES_TUPLES_OK ? PQgetvalue(result, 0, 0)
                                                                 : PQresultErrorMessage(result));
      PQclear(result);
    }
    return values;
  };
  std::mt19937 draw(129);
  const auto pick = [&](const auto& from) { return from[draw() % std::size(from)]; };
  for (int round = 0; round < 200; ++round) {
    std::string text = draw() % 2 ? "" : pick(separators);
    const int statements = 1 + static_cast<int>(draw() % 5);
    for (int i = 0; i < statements; ++i) {
      text += std::string(i ? pick(separators) : "") + (draw() % 2 ? "SELECT " : "select\r") + pick(values);
    }
    text += pick(ends);
    SCOPED_TRACE(text);
    const std::vector<std::string> whole = answers(text);
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(statements));
    EXPECT_GE(Sql::statementsIn(text), whole.size());
    const std::optional<std::vector<std::string>> split = Sql::statementsOf(text);
    ASSERT_TRUE(split.has_value());
    ASSERT_EQ(split->size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(answers((*split)[i]), std::vector<std::string>{whole[i]});
  }
  PQfinish(conn);
}

// The server bounds each statement of a batch on its own, and sends their
// answers together at the end: a batch whose statements each run within
// the time-out is answered whole, however much longer than one bound they
// take together. The client's seconds are halved, so that one statement's
// answer would be waited for 3.5 s; the batch takes 6 s.
TEST_F(SqlClient, ABatchAnsweredStatementByStatementInTimeIsNeverCut) {
  Sql::Connection connection(kMaster);
  connection.open();
  const std::chrono::milliseconds saved = Sql::setBoundSecond(std::chrono::milliseconds(500));
  std::string answer;
  try {
    answer = Sql::Command(connection,
                          "SELECT pg_sleep(1.5); SELECT pg_sleep(1.5); SELECT pg_sleep(1.5); SELECT pg_sleep(1.5); "
                          "SELECT 'whole'",
                          2)
                 .executeScalar()
                 .value_or("");
  } catch (const Sql::Error& error) {
    answer = error.what();
  }
  Sql::setBoundSecond(saved);
  EXPECT_EQ(answer, "whole");
  EXPECT_TRUE(connection.isOpen());
}

}  // namespace
