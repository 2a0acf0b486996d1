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
#include <optional>
#include <string>

#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"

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
      {"scalar", [](Sql::Connection& c) { Sql::Command(c, "SELECT 1", 1).executeScalar(); }, "SELECT 1"},
      {"several with a reader", [](Sql::Connection& c) { Sql::Command(c, "SELECT 1; SELECT 2", 1).executeReader(); },
       "SELECT 1; SELECT 2"},
      {"parameters",
       [](Sql::Connection& c) {
         Sql::Command command(c, "SELECT $1::text", 1);
         command.addParameter(std::string("value"));
         command.executeNonQuery();
       },
       "SELECT $1::text"},
      {"a password",
       [](Sql::Connection& c) { Sql::Command(c, "ALTER ROLE nosuch PASSWORD 'Secret-91'", 1).executeNonQuery(); },
       "<private string not displayed>"},
      {"too long to send", [&](Sql::Connection& c) { Sql::Command(c, longText, 1).executeNonQuery(); },
       longText.substr(0, 200) + "..."},
      {"another time-out", [](Sql::Connection& c) { Sql::Command(c, "SELECT 2", 2).executeScalar(); },
       "SELECT set_config('statement_timeout', $1, false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string said = failureOnAStoppedServer(c.statement);
    const std::string seconds = c.shown.rfind("SELECT set_config", 0) == 0 ? "2" : "1";
    const std::string each = c.shown == "SELECT 1; SELECT 2" ? " for each of the 2 statements left" : "";
    EXPECT_EQ(said, "Timeout expired: the server did not answer within the statement's time-out of " + seconds +
                        " seconds" + each + " and 5 more; the statement was cancelled and its connection closed: '" +
                        c.shown + "'");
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
}

// A text's statements as the server's own reading splits them, so that
// none runs past a bound counted for fewer.
TEST(SqlStatements, AreCountedAsTheServerSplitsThem) {
  struct Case {
    const char* text;
    std::size_t count;
  };
  for (const Case& c : {
           Case{"SELECT 1", 1},
           Case{"SELECT 1; SELECT 2", 2},
           Case{"SELECT 1;", 2},  // never fewer: an empty one counts
           Case{"SELECT ';', E'\\';'; SELECT 'it''s;'", 2},
           Case{"SELECT 'C:\\'; SELECT 2", 2},  // a backslash ends no plain literal
           Case{"SELECT \"a;\"\"b\" FROM t; SELECT 2", 2},
           Case{"SELECT 1 -- ; not here\n; SELECT /* ; /* nested; */ ; */ 2", 2},
           Case{"DO $$ BEGIN PERFORM 1; END $$; DO $body$ x; $$ ; $body$", 2},
           Case{"SELECT $1; SELECT a$b; SELECT 3", 3},  // a parameter and a name hold no literal
           Case{"SELECT some'x;'", 1},
           Case{"SELECT 'unended; SELECT 2", 1},
       }) {
    EXPECT_EQ(Sql::statementsIn(c.text), c.count) << c.text;
  }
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
