// The SQL client against this process's throwaway PostgreSQL cluster,
// recorded as the instance ".\VUVADE_DE".

#include "installer/sql_client.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "installer/sql_lexer.h"
#include "tests/support/commit_stagings.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"
#include "tests/support/postgres_cluster.h"

namespace {

const char* const kMaster = "Data Source=.\\VUVADE_DE;Initial Catalog=master;Integrated Security=SSPI;Pooling=false;";

// Whether `shown` is `said` with none or some of its parts as "********".
bool hidesValuesOf(const std::string& shown, const std::string& said) {
  static const std::string kHidden = "********";
  std::size_t at = 0;
  std::size_t from = 0;
  for (std::size_t hidden = shown.find(kHidden); hidden != std::string::npos; hidden = shown.find(kHidden, from)) {
    const std::string part = shown.substr(from, hidden - from);
    const std::size_t found = said.find(part, at);
    if (found == std::string::npos || (from == 0 && found != 0)) return false;
    at = found + part.size();
    from = hidden + kHidden.size();
  }
  const std::string last = shown.substr(from);
  if (from == 0) return shown == said;
  return said.size() >= at + last.size() && said.compare(said.size() - last.size(), last.size(), last) == 0;
}

class SqlClient : public ::testing::Test {
 protected:
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    corvell_testing::useClusterInstance();
    said_ = vault_test::root() + "/said";
  }

  // Runs `statement` in a child, on a connection whose server process the
  // child stops first (SIGSTOP), as the account that runs the server may,
  // once `before` ran: what the failure said, or "hung" for a child still
  // waiting past any bound. The server process is let go again, however
  // the child ended.
  std::string failureOnAStoppedServer(const std::function<void(Sql::Connection&)>& statement,
                                      const char* before = nullptr) {
    const std::string pidFile = vault_test::root() + "/backend";
    ::unlink(said_.c_str());
    ::unlink(pidFile.c_str());
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      Sql::Connection connection(kMaster);
      connection.open();
      if (before) Sql::Command(connection, before, 1).executeNonQuery();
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
// (its string constants hidden before it is cut) and its time-out, and
// never a password it carries. Where the server may commit it on its own (no
// transaction of the session holds it, and it opens none that it never
// ends), its outcome is unknown.
TEST_F(SqlClient, AStatementTheServerNeverAnswersFailsAtItsBound) {
  const std::string longText = "SELECT 'Secret-" + std::string(200, 's') + "', 1 /*" + std::string(4 << 20, 'x') + "*/";
  struct Case {
    const char* what;
    std::function<void(Sql::Connection&)> statement;
    std::string shown;
    bool unknown;
    const char* before = nullptr;
  };
  const Case cases[] = {
      {"scalar", [](Sql::Connection& c) { Sql::Command(c, "SELECT 1", 1).executeScalar(); }, "'SELECT 1'", true},
      {"several with a reader", [](Sql::Connection& c) { Sql::Command(c, "SELECT 1; SELECT 2", 1).executeReader(); },
       "'SELECT 1' (statement 1 of the text's 2)", false},
      // Its BEGIN takes in what ran before it, and is never ended: it cannot commit.
      {"several sent whole", [](Sql::Connection& c) { Sql::Command(c, "SELECT 1; BEGIN", 1).executeNonQuery(); },
       "'SELECT 1; BEGIN'", false},
      {"parameters",
       [](Sql::Connection& c) {
         Sql::Command command(c, "SELECT $1::text", 1);
         command.addParameter(std::string("value"));
         command.executeNonQuery();
       },
       "'SELECT $1::text'", true},
      {"a password",
       [](Sql::Connection& c) { Sql::Command(c, "ALTER ROLE nosuch PASSWORD 'Secret-91'", 1).executeNonQuery(); },
       "'<private string not displayed>'", true},
      {"a password among several",
       [](Sql::Connection& c) {
         Sql::Command(c, "ALTER ROLE nosuch PASSWORD 'Secret-91'; SELECT 2", 1).executeNonQuery();
       },
       "'<private string not displayed>' (statement 1 of the text's 2)", false},
      {"inside the session's transaction",
       [](Sql::Connection& c) { Sql::Command(c, "SELECT 'Secret-132'", 1).executeNonQuery(); }, "'SELECT '********''",
       false, "BEGIN"},
      {"too long to send", [&](Sql::Connection& c) { Sql::Command(c, longText, 1).executeNonQuery(); },
       "'" + ("SELECT '********', 1 /*" + std::string(200, 'x')).substr(0, 200) + "...'", false},
      // The session's own query, which changes nothing else, before the text went out.
      {"another time-out", [](Sql::Connection& c) { Sql::Command(c, "SELECT 2", 2).executeScalar(); },
       "'SELECT pg_catalog.set_config('********', $1, false)'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string said = failureOnAStoppedServer(c.statement, c.before);
    const std::string seconds = c.shown.rfind("'SELECT pg_catalog.set_config", 0) == 0 ? "2" : "1";
    const std::string each = c.shown == "'SELECT 1; BEGIN'" ? " for each of the 2 statements left" : "";
    const std::string outcome =
        c.unknown ? "a cancel was asked and its connection closed, and whether the server committed it is unknown: "
                  : "the statement was cancelled and its connection closed: ";
    EXPECT_EQ(said, "Timeout expired: the server did not answer within the statement's time-out of " + seconds +
                        " seconds" + each + " and 5 more; " + outcome + c.shown);
  }
  // The server is whole: a new connection is served.
  Sql::Connection connection(kMaster);
  connection.open();
  EXPECT_EQ(Sql::Command(connection, "SELECT 7").executeScalar().value_or(""), "7");
}

// What the installer runs still answers as PQexec answers: the last
// result of several, the failure where one failed, a time-out the server
// keeps itself in its own words, and a connection that stays open. A
// failure among a text's statements sent one by one names that statement
// and its place after the server's message, as a time-out does.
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
  std::string message;  // the last failure's own, which the runner's retry decision reads
  const auto failureOf = [&](const char* text) -> std::string {
    try {
      Sql::Command(connection, text).executeScalar();
    } catch (const Sql::Error& error) {
      message = error.message();
      return error.number() + (error.timedOut() ? " timed out: " : ": ") + error.what();
    }
    return "ran";
  };
  EXPECT_EQ(failureOf("SELECT 1/0"), "22012: division by zero");
  EXPECT_EQ(failureOf("SELECT 1; SELECT 1/0; SELECT 3"),
            "22012: division by zero: 'SELECT 1/0' (statement 2 of the text's 3)");
  EXPECT_EQ(message, "division by zero");
  EXPECT_EQ(failureOf("SELECT 'a'; SELECT 'b' || 1/0"),
            "22012: division by zero: 'SELECT '********' || 1/0' (statement 2 of the text's 2)");
  EXPECT_EQ(failureOf("SET statement_timeout = 50; SELECT pg_sleep(10)"),
            "57014: canceling statement due to statement timeout: 'SELECT pg_sleep(10)' (statement 2 of the text's 2)");
  EXPECT_TRUE(connection.isOpen());
  EXPECT_EQ(Sql::Command(connection, "SELECT 'still'").executeScalar().value_or(""), "still");
  const auto scalar = [&](const char* text) { return Sql::Command(connection, text).executeScalar().value_or(""); };
  // A text is one transaction: a failure leaves nothing of it, and no transaction open.
  EXPECT_EQ(failureOf("CREATE TABLE one129 (a int); INSERT INTO one129 VALUES (1); SELECT 1/0"),
            "22012: division by zero: 'SELECT 1/0' (statement 3 of the text's 3)");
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
  EXPECT_EQ(
      failureOf("CREATE TABLE deferred129 (a int UNIQUE DEFERRABLE INITIALLY DEFERRED); "
                "INSERT INTO deferred129 VALUES (1), (1)"),
      "23505: duplicate key value violates unique constraint \"deferred129_a_key\": 'COMMIT' (ending the text's 2 "
      "statements)");
  EXPECT_EQ(scalar("SELECT to_regclass('deferred129') IS NULL"), "t");
  // Refused where a text sent whole is refused, in the same words.
  EXPECT_EQ(failureOf("SELECT 1; VACUUM"),
            "25001: VACUUM cannot run inside a transaction block: 'VACUUM' (statement 2 of the text's 2)");
  // A text that ends its transaction itself runs whole, as the server runs
  // it; its failure says what of it stands committed.
  EXPECT_EQ(failureOf("BEGIN; CREATE TABLE own129 (a int); COMMIT; INSERT INTO own129 VALUES (1); SELECT 1/0"),
            "22012: division by zero; part of the text stands committed: 'COMMIT' (statement 3 of the text's 5) "
            "committed what ran before it");
  EXPECT_EQ(scalar("SELECT count(*) FROM own129"), "0");
  // Inside the session's transaction, a text is part of it.
  Sql::Command(connection, "BEGIN").executeNonQuery();
  EXPECT_EQ(
      scalar("CREATE TABLE session129 (a int); INSERT INTO session129 VALUES (1); SELECT count(*) FROM session129"),
      "1");
  EXPECT_TRUE(connection.inTransaction());
  Sql::Command(connection, "ROLLBACK").executeNonQuery();
  EXPECT_EQ(scalar("SELECT to_regclass('session129') IS NULL"), "t");
  // A COPY from the client cannot be fed from here: the copy is ended, the
  // text fails, saying so, and the session goes on. One to the client has
  // its rows dropped, as a non-query drops a SELECT's.
  Sql::Command(connection, "CREATE TABLE copied_rows (a int)").executeNonQuery();
  for (const char* text :
       {"COPY copied_rows FROM STDIN", "INSERT INTO copied_rows VALUES (1); COPY copied_rows FROM stdin"}) {
    EXPECT_EQ(failureOf(text),
              std::string("0A000: COPY from the client is not supported: the copy was ended, failing the text '") +
                  text + "'");
    EXPECT_TRUE(connection.isOpen());
    EXPECT_EQ(scalar("SELECT count(*) FROM copied_rows"), "0");
  }
  EXPECT_EQ(Sql::Command(connection, "COPY (SELECT generate_series(1, 3)) TO STDOUT").executeNonQuery(), 3);
  EXPECT_EQ(scalar("SELECT 'after'"), "after");
}

// Texts made at random from pieces that hide or end statements (semicolons
// in literals of every kind, quoted names, comments ended by LF, CR or CR
// LF, nested comments, dollar quotes, names and numbers against quotes and
// dollars, literals continued across line ends and comments, and parts
// that do not continue them) and statements that change how the server
// reads text (naming them or not) or hold a stray parameter, measured by the
// server reading each text whole: through the client a text answers the same
// (its last value, or the same failure, the values it quotes hidden);
// where the splitter splits it, it answers once for each statement it gives,
// and each of these run alone answers as the whole text did in its place.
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
      "E'a'\n'\\';'",
      "E'\\\\' -- ;\r'\\';' || 'x'",
      "e'a'\r\n-- ;\n\t'\\''",
      "U&'\\0041'\n'\\'",
      "N'n'\r'\\'",
      "B'1'\n'0'",
      "X'1'\n-- \n'F'",
      "'C:\\new\\table'",
      "'\xc3\xa9'",
  };
  // What may follow a value ending in a quote: more of its literal, or what is not.
  const char* const tails[] = {"\n'\\';'", " -- c\r'\\''", "\n/* ; */'\\'", "\n\v'x'", "\n'y'"};
  const char* const separators[] = {";", ";;", "; -- ;\n", "; -- ;\r", ";\r\n", " ;\f", "/* ; */;", "\t;\r;"};
  const char* const ends[] = {"", ";", "; -- ;", ";/*;*/", "--;", " ;\r"};
  const char* const settings[] = {"SET standard_conforming_strings = off",
                                  "SET LOCAL standard_conforming_strings TO off",
                                  "SELECT set_config('standard_conforming_strings', 'off', true)",
                                  "SET backslash_quote = off",
                                  "SET client_encoding = 'SJIS'",
                                  "SET NAMES 'LATIN1'",
                                  "RESET standard_conforming_strings",
                                  "SET U&\"standard\\005fconforming_strings\" = off",
                                  "UPDATE pg_settings SET setting = 'off' WHERE name LIKE 'standard\\_conforming%'",
                                  "DO $$ BEGIN EXECUTE 'SET backslash' || '_quote = off'; END $$"};
  const std::unique_ptr<PGconn, decltype(&PQfinish)> connected(
      PQconnectdb(vault_test::PostgresCluster::shared().conninfo("postgres").c_str()), PQfinish);
  PGconn* conn = connected.get();
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  // The client knows the server's keywords, each in its category: the
  // unreserved ones may be names.
  const std::unique_ptr<PGresult, decltype(&PQclear)> listed(
      PQexec(conn, "SELECT word, catcode FROM pg_get_keywords()"), PQclear);
  ASSERT_EQ(PQresultStatus(listed.get()), PGRES_TUPLES_OK);
  EXPECT_EQ(Sql::keywords().size(), static_cast<std::size_t>(PQntuples(listed.get())));
  for (int row = 0; row < PQntuples(listed.get()); ++row) {
    const std::string word = PQgetvalue(listed.get(), row, 0);
    EXPECT_TRUE(Sql::isKeyword(word)) << word;
    EXPECT_EQ(Sql::isUnreservedKeyword(word), std::string(PQgetvalue(listed.get(), row, 1)) == "U") << word;
  }
  Sql::Connection client(kMaster);
  client.open();
  // Each statement's first value ("" for none), up to a failure as "SQLSTATE: message".
  bool failed = false;
  const auto answers = [&](const std::string& text) {
    std::vector<std::string> values;
    failed = false;
    PQsendQuery(conn, text.c_str());
    while (PGresult* result = PQgetResult(conn)) {
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        values.push_back(PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "");
      } else {
        failed = true;
        values.push_back(std::string(PQresultErrorField(result, PG_DIAG_SQLSTATE)) + ": " +
                         PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
      }
      PQclear(result);
    }
    return values;
  };
  const auto throughTheClient = [&](const std::string& text) -> std::string {
    try {
      return Sql::Command(client, text).executeScalar().value_or("");
    } catch (const Sql::Error& error) {
      return error.number() + ": " + error.message();
    }
  };
  // The texts the client once read otherwise than the server, then texts at random.
  struct Text {
    std::string text;
    bool setsReading;
  };
  std::vector<Text> texts = {
      {"SELECT E'a'\n'\\';'; SELECT 2; --'", false},
      {"SET standard_conforming_strings = off; SELECT 'C:\\new\\table'", true},
      {"SET backslash_quote = off; SELECT E'\\''", true},
      {"SET client_encoding = 'SJIS'; SELECT length('\xc3\xa9')", true},
      // Settings changed without their names, and stray parameters.
      {"SET U&\"standard\\005fconforming_strings\" = off; SELECT 'C:\\new'", true},
      {"UPDATE pg_settings SET setting = 'off' WHERE name LIKE 'standard\\_conforming%'; SELECT 'C:\\new'", true},
      {"SELECT U&\"set\\005fconfig\"('standard' || '_conforming_strings', 'off', false); SELECT 'C:\\new'", true},
      {"DO $$ BEGIN EXECUTE 'SET standard' || '_conforming_strings = off'; END $$; SELECT 'C:\\new'", true},
      {"DO $$ BEGIN EXECUTE 'SET standard' || '_conforming_strings = off'; END $$; SELECT U&'\\0041'", true},
      {"DO $$ BEGIN EXECUTE 'SET backslash' || '_quote = off'; END $$; SELECT E'it\\'s'", true},
      {"DO $$ BEGIN EXECUTE 'SET client' || '_encoding = ''LATIN1'''; END $$; SELECT '\xc3\xa9'", true},
      {"SET U&\"standard\\005fconforming_strings\" = off; SELECT 'read alike'", true},
      {"SELECT 1; SELECT $1", false},
      {"SELECT $1", false}};
  std::mt19937 draw(132);
  const auto pick = [&](const auto& from) { return from[draw() % std::size(from)]; };
  int wrong = 0;
  for (std::size_t round = 0; round < 300; ++round) {
    if (round >= texts.size()) {
      std::string text = draw() % 2 ? "" : pick(separators);
      bool setsReading = false;
      const int statements = 1 + static_cast<int>(draw() % 5);
      for (int i = 0; i < statements; ++i) {
        text += i ? pick(separators) : "";
        if (draw() % 6 == 0) {
          text += pick(settings);
          setsReading = true;
          continue;
        }
        std::string value = pick(values);
        if (value.back() == '\'' && draw() % 3 == 0) value += pick(tails);
        text += (draw() % 2 ? "SELECT " : "select\r") + value;
      }
      texts.push_back({text + pick(ends), setsReading});
    }
    const std::string& text = texts[round].text;
    const bool setsReading = texts[round].setsReading;
    SCOPED_TRACE(text);
    const std::vector<std::string> whole = answers(text);
    const bool wholeFailed = failed;
    ASSERT_FALSE(whole.empty());
    const std::string answer = throughTheClient(text);
    if (!hidesValuesOf(answer, whole.back()) && ++wrong <= 5)
      ADD_FAILURE() << "the client answered " << answer << ", the server " << whole.back();
    const std::optional<std::vector<std::string>> split = Sql::statementsOf(text);
    if (setsReading) {
      PQclear(PQexec(conn, "RESET ALL"));
      Sql::Command(client, "RESET ALL").executeNonQuery();
    }
    EXPECT_GE(Sql::statementsIn(text), whole.size());
    if (!split || wholeFailed || setsReading) continue;  // each alone would read with the settings set
    if (split->size() != whole.size()) {
      ADD_FAILURE() << "split into " << split->size() << " statements";
      continue;
    }
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(answers((*split)[i]), std::vector<std::string>{whole[i]});
  }
  EXPECT_EQ(wrong, 0);
}

// A client that gives up while its COMMIT's answer is awaited cannot know
// whether the text was committed, and says so. Here the COMMIT runs a
// deferred trigger that sleeps 8 s, past the client's bound of 4.5 s (its
// seconds are tenths), and ends at a cancel, so the text is committed after
// all, whether the cancel comes or, on a busy machine, is too late to count.
TEST_F(SqlClient, ACommitGivenUpOnHasAnUnknownOutcome) {
  Sql::Connection connection(kMaster);
  connection.open();
  Sql::Command(connection,
               "CREATE TABLE late132 (a int); "
               "CREATE FUNCTION late132() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(8); "
               "RETURN NULL; EXCEPTION WHEN query_canceled THEN RETURN NULL; END $$; "
               "CREATE CONSTRAINT TRIGGER late132 AFTER INSERT ON late132 DEFERRABLE INITIALLY DEFERRED "
               "FOR EACH ROW EXECUTE FUNCTION late132()")
      .executeNonQuery();
  const std::chrono::milliseconds saved = Sql::setBoundSecond(std::chrono::milliseconds(100));
  std::string said;
  try {
    Sql::Command(connection, "INSERT INTO late132 VALUES (1); UPDATE late132 SET a = 2", 40).executeNonQuery();
  } catch (const Sql::Error& error) {
    said = error.what();
    EXPECT_TRUE(error.timedOut());
  }
  Sql::setBoundSecond(saved);
  EXPECT_EQ(said,
            "Timeout expired: the server did not answer within the statement's time-out of 40 seconds and 5 more; a "
            "cancel was asked and its connection closed, and whether the server committed it is unknown: 'COMMIT' "
            "(ending the text's 2 statements)");
  Sql::Connection watcher(kMaster);
  watcher.open();
  std::string committed;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (committed.empty() && std::chrono::steady_clock::now() < until) {
    committed = Sql::Command(watcher, "SELECT a FROM late132").executeScalar().value_or("");
    if (committed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(committed, "2");
  // A text whose last transaction statement opens a transaction that it
  // never ends cannot commit: given up on, it was cancelled, and left nothing.
  const std::string text = "BEGIN; INSERT INTO late132 VALUES (3); SELECT pg_sleep(30)";
  Sql::Command(watcher, "SELECT 1", 10).executeNonQuery();  // the session's time-out set, with no bound of tenths
  Sql::setBoundSecond(std::chrono::milliseconds(10));
  said.clear();
  try {
    Sql::Command(watcher, text, 10).executeNonQuery();
  } catch (const Sql::Error& error) {
    said = error.what();
    EXPECT_FALSE(error.outcomeUnknown());
  }
  Sql::setBoundSecond(saved);
  EXPECT_EQ(said,
            "Timeout expired: the server did not answer within the statement's time-out of 10 seconds for each of the "
            "3 statements left and 5 more; the statement was cancelled and its connection closed: '" +
                text + "'");
  Sql::Connection counter(kMaster);
  counter.open();
  EXPECT_EQ(Sql::Command(counter, "SELECT count(*) FROM late132").executeScalar().value_or(""), "1");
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

// What the client said of `text`: "ran", or the failure's SQLSTATE and
// text, "unknown" before it where the outcome is unknown.
std::string outcomeOf(Sql::Connection& connection, const std::string& text, int timeoutSeconds = 30) {
  try {
    Sql::Command(connection, text, timeoutSeconds).executeNonQuery();
    return "ran";
  } catch (const Sql::Error& error) {
    return (error.outcomeUnknown() ? "unknown " : "") + error.number() + ": " + error.what();
  }
}

// A connection cut while a text's COMMIT is awaited (a relay cuts it where
// the server answers COMMIT, or the last statement of a text that no
// transaction holds): once that answer came through, the text is committed
// and ran; before, it may be, and its failure says the outcome is unknown;
// before the COMMIT went out, it is not, and its failure is the
// connection's. The rows say what the server did.
TEST_F(SqlClient, ACutAtTheCommitTellsWhatTheServerDid) {
  vault_test::PgConnection master = vault_test::PostgresCluster::shared().connect("postgres");
  master.exec("CREATE TABLE cut_rows (a int)");
  const std::string each = "INSERT INTO cut_rows VALUES (1); INSERT INTO cut_rows VALUES (2)";
  const std::string whole = "BEGIN; " + each + "; COMMIT";
  const std::string one = "INSERT INTO cut_rows VALUES (1)";
  const std::string unknown =
      "unknown 08007: The connection ended while the server's answer was awaited, and whether the server committed "
      "it is unknown: ";
  struct Case {
    std::string text;
    const char* tag;
    bool passAnswer;
    std::string said;
    const char* rows;
  };
  const Case cases[] = {
      {each, "COMMIT", true, "ran", "2"},
      {whole, "COMMIT", true, "ran", "2"},
      {one, "INSERT 0 1", true, "ran", "1"},
      {each, "COMMIT", false, unknown + "'COMMIT' (ending the text's 2 statements)", "2"},
      {whole, "COMMIT", false, unknown + "'" + whole + "'", "2"},
      {one, "INSERT 0 1", false, unknown + "'" + one + "'", "1"},
      {each, "INSERT 0 1", false, "08006", "0"},  // its COMMIT never went out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " cut at " + c.tag + (c.passAnswer ? " answered" : ""));
    master.exec("TRUNCATE cut_rows");
    vault_test::CommitRelay relay(c.tag, c.passAnswer);
    relay.recordAs("VUVADE_CUT");
    Sql::Connection connection("Data Source=.\\VUVADE_CUT;Initial Catalog=master;Integrated Security=SSPI;");
    connection.open();
    const std::string said = outcomeOf(connection, c.text);
    EXPECT_TRUE(relay.cut());
    EXPECT_EQ(said.substr(0, c.said.size()), c.said);
    if (c.said == "08006") {
      EXPECT_NE(said.find("server closed the connection unexpectedly"), std::string::npos);
    }
    EXPECT_FALSE(connection.isOpen());
    EXPECT_EQ(master.exec("SELECT count(*) FROM cut_rows").value(), c.rows);
  }
  // A synchronous standby that never comes holds each commit, and the session
  // that waits for it is ended by the server's account: the server has
  // committed locally, says so in a warning, and closes the connection. The
  // text's outcome is unknown, whether its COMMIT was the client's or the
  // server's own at the end of a statement.
  vault_test::AbsentStandby standby("standby_rows");
  vault_test::PgConnection maker(vault_test::PostgresCluster::shared().conninfo("standby_rows"));
  maker.exec("SET synchronous_commit = off");
  maker.exec("CREATE TABLE standby_rows (a int)");
  struct Held {
    const char* text;
    std::string said;
    const char* rows;
  };
  const Held held[] = {
      {"INSERT INTO standby_rows VALUES (1); INSERT INTO standby_rows VALUES (2)",
       unknown + "'COMMIT' (ending the text's 2 statements)", "2"},
      {"INSERT INTO standby_rows VALUES (3)", unknown + "'INSERT INTO standby_rows VALUES (3)'", "3"},
  };
  for (const Held& c : held) {
    SCOPED_TRACE(c.text);
    std::atomic<bool> done{false};
    std::string said;
    std::thread client([&] {
      Sql::Connection connection("Data Source=.\\VUVADE_DE;Initial Catalog=standby_rows;Integrated Security=SSPI;");
      try {
        connection.open();
        said = outcomeOf(connection, c.text);
      } catch (const Sql::Error& error) {
        said = std::string("no connection: ") + error.what();
      }
      done = true;
    });
    EXPECT_EQ(standby.endWaitingSessions([&] { return done.load(); }), 1);
    client.join();
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(maker.exec("SELECT count(*) FROM standby_rows").value(), c.rows);
  }
}

// Every session asks for UTF8, which the database's or the role's client
// encoding and PGCLIENTENCODING do not outrank: there a text in which a
// character's second byte is a backslash's is refused whole, and nothing of
// it runs. A session that a text of its own moved to SJIS, GBK or BIG5
// reads the next text by its characters, and never for certain: cut after
// an answer, its outcome is unknown, never "ran" and never a failure to run
// again, and the failure shows it with every string constant hidden as
// that encoding reads it. In JOHAB and UHC no such character passes the
// server's conversion: the text is refused whole there too, and its failure
// says nothing of a COMMIT it holds, which never ran. The rows say what the server did.
TEST_F(SqlClient, TextsAreReadAsTheSessionReadsThem) {
  vault_test::PgConnection master = vault_test::PostgresCluster::shared().connect("postgres");
  master.exec("CREATE ROLE enc_user143 LOGIN");
  master.exec("CREATE DATABASE enc143");
  vault_test::PgConnection db(vault_test::PostgresCluster::shared().conninfo("enc143"));
  db.exec("CREATE TABLE enc_rows (a int)");
  db.exec("GRANT ALL ON enc_rows TO enc_user143");
  enum class Chosen { kDatabase, kRole, kEnvironment, kSession };
  struct Encoding {
    const char* name;
    const char* character;  // whose second byte is 0x5C
    // Where a session in it cannot take the character: the SQLSTATE of its refusal.
    const char* refused = nullptr;
  };
  for (const Encoding& e : {Encoding{"SJIS", "\x95"}, Encoding{"GBK", "\x95"}, Encoding{"BIG5", "\xA5"},
                            Encoding{"JOHAB", "\x95", "22021"}, Encoding{"UHC", "\x95", "22P05"}}) {
    const std::string value = std::string("length(E'") + e.character + "\\')";
    struct Text {
      std::string text;
      const char* cutAfter;
      const char* rows;  // in the session's own encoding
    };
    const Text texts[] = {
        {"INSERT INTO enc_rows VALUES (" + value + "); SELECT 1/0, 'Secret-143'; --'))", "INSERT 0 1", "0"},
        {"BEGIN; INSERT INTO enc_rows VALUES (" + value + "); COMMIT; BEGIN; --'))", "COMMIT", "1"},
    };
    for (const Chosen chosen : {Chosen::kDatabase, Chosen::kRole, Chosen::kEnvironment, Chosen::kSession}) {
      if (e.refused && chosen != Chosen::kSession) continue;  // read in UTF8, as the others are
      const std::string set = std::string(" SET client_encoding = '") + e.name + "'";
      master.exec("ALTER DATABASE enc143" + (chosen == Chosen::kDatabase ? set : " RESET client_encoding"));
      master.exec("ALTER ROLE enc_user143" + (chosen == Chosen::kRole ? set : " RESET client_encoding"));
      for (const Text& t : texts) {
        SCOPED_TRACE(std::string(e.name) + " chosen by " + std::to_string(static_cast<int>(chosen)) + ": " + t.text);
        db.exec("TRUNCATE enc_rows");
        vault_test::CommitRelay relay(t.cutAfter, true);
        relay.recordAs("VUVADE_CUT");
        if (chosen == Chosen::kEnvironment) ::setenv("PGCLIENTENCODING", e.name, 1);
        Sql::Connection connection("Data Source=.\\VUVADE_CUT;Initial Catalog=enc143;User ID=enc_user143;");
        connection.open();
        ::unsetenv("PGCLIENTENCODING");
        if (chosen == Chosen::kSession) Sql::Command(connection, set.substr(1)).executeNonQuery();
        const std::string said = outcomeOf(connection, t.text);
        const std::string rows = db.exec("SELECT count(*) FROM enc_rows").value();
        EXPECT_EQ(said.find("Secret-143"), std::string::npos) << said;  // the statement is shown as read
        if (chosen == Chosen::kSession && !e.refused) {
          EXPECT_TRUE(relay.cut());
          EXPECT_EQ(said.substr(0, 14), "unknown 08007:");
          EXPECT_EQ(rows, t.rows);
        } else {
          EXPECT_FALSE(relay.cut());
          EXPECT_EQ(said.substr(0, 6), std::string(chosen == Chosen::kSession ? e.refused : "22021") + ":");
          EXPECT_EQ(said.find("committed"), std::string::npos) << said;
          EXPECT_EQ(rows, "0");
        }
      }
    }
  }
  master.exec("DROP DATABASE enc143 WITH (FORCE)");
  master.exec("DROP ROLE enc_user143");
}

// The session's own query that sets a text's time-out goes before the text:
// a link lost at its answer fails as an opening does (08001, the outcome
// known, nothing of the text having gone out), and the text runs once when
// tried again.
TEST_F(SqlClient, ALinkLostBeforeTheTextWentOutFailsAsAnOpening) {
  vault_test::PgConnection master = vault_test::PostgresCluster::shared().connect("postgres");
  master.exec("CREATE TABLE timeout_rows (a int)");
  // The opening's quiet-log query answers first, then the time-out's.
  vault_test::CommitRelay relay("SELECT 1", false, 2);
  relay.recordAs("VUVADE_CUT");
  Sql::Connection connection("Data Source=.\\VUVADE_CUT;Initial Catalog=master;Integrated Security=SSPI;");
  connection.open();
  const std::string text = "INSERT INTO timeout_rows VALUES (1)";
  try {
    Sql::Command(connection, text, 10).executeNonQuery();
    ADD_FAILURE() << "ran";
  } catch (const Sql::Error& error) {
    EXPECT_EQ(error.number(), "08001") << error.what();
    EXPECT_FALSE(error.outcomeUnknown());
    EXPECT_FALSE(error.timedOut());
    EXPECT_EQ(error.committed(), "");
  }
  EXPECT_TRUE(relay.cut());
  EXPECT_FALSE(connection.isOpen());
  EXPECT_EQ(master.exec("SELECT count(*) FROM timeout_rows").value(), "0");
  connection.open();
  EXPECT_EQ(Sql::Command(connection, text, 10).executeNonQuery(), 1);
  EXPECT_EQ(master.exec("SELECT count(*) FROM timeout_rows").value(), "1");
  master.exec("DROP TABLE timeout_rows");
}

}  // namespace
