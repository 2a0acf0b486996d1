// The SQL runner against this process's throwaway PostgreSQL cluster,
// recorded as the instance ".\VUVADE_DE" and named in the configuration file.

#include "installer/db_configurator.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "installer/dll_error.h"
#include "installer/sql_client.h"
#include "installer/sql_scripts.h"
#include "installer/unexpected_error.h"
#include "platform/win_types.h"
#include "tests/support/commit_stagings.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Corvell::DBConfigurator;
using Corvell::g_DLLErrors;
using Corvell::unexpected_error;
using vault_test::PgConnection;
using vault_test::PostgresCluster;

const char* const kVaultConnection =
    "Data Source=.\\VUVADE_DE;Integrated Security=SSPI;Pooling=false;Initial catalog=Vault;";

std::vector<DWORD>& sleeps() {
  static std::vector<DWORD> recorded;
  return recorded;
}

// The system's sleeps return at once and are counted.
class RecordedSleeps {
 public:
  RecordedSleeps() {
    sleeps().clear();
    os_time::Source source = os_time::systemSource();
    source.sleep = [](DWORD milliseconds) { sleeps().push_back(milliseconds); };
    saved_ = os_time::setSource(source);
  }
  ~RecordedSleeps() { os_time::setSource(saved_); }

 private:
  os_time::Source saved_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class SqlRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    corvell_testing::useClusterInstance();
    logName_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log";
    corvell_testing::useInstallationLog(logName_);
    sql_ = std::make_unique<PgConnection>(PostgresCluster::shared().conninfo());
    g_DLLErrors.clear();
  }

  std::string log() const { return corvell_testing::installationLog(logName_); }
  std::string value(const std::string& sql) { return sql_->exec(sql).value(); }
  // The text the failed run left in the error list.
  std::string failureOf(const std::string& statement, const char* catalog = "Vault") {
    g_DLLErrors.clear();
    try {
      DBConfigurator().executeQuery(statement, catalog);
    } catch (const unexpected_error& error) {
      EXPECT_EQ(g_DLLErrors.texts(), std::vector<std::string>{error.what()});
      return error.text();
    }
    ADD_FAILURE() << "ran: " << statement;
    return "";
  }

  std::string logName_;
  std::unique_ptr<PgConnection> sql_;
  RecordedSleeps sleeps_;
};

TEST_F(SqlRunner, RunsAStatementAndLogsIt) {
  EXPECT_TRUE(DBConfigurator().executeQuery("CREATE TABLE ran83 (id int)", "Vault"));
  EXPECT_EQ(value("SELECT count(*) FROM ran83"), "0");
  const std::string text = log();
  EXPECT_NE(text.find("Corvell: Reading vault configuration file 'C:\\conf\\VaultDB.cfg'\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("Corvell: Using connection string :'") + kVaultConnection + "'\n"),
            std::string::npos);
  EXPECT_NE(text.find("Corvell: SQL SUCCESS: CREATE TABLE ran83 (id int)\n"), std::string::npos);
  EXPECT_TRUE(g_DLLErrors.empty());
}

// The owner of a catalog, whose session runs each statement, is looked up
// (in "master") once in the process: the statements of other configurators
// need no session there. A failure drops it: the next statement looks it
// up again. An owner kept from before is checked by the session that logs
// in as it: a database that changed hands since runs the next statement as
// its new owner, with no failure between; one whose login is refused (the
// role renamed) is looked up again at the retry. Each database keeps its
// own owner, whichever thread runs its statements.
TEST_F(SqlRunner, TheOwnerIsLookedUpOnceInAProcess) {
  sql_->exec("CREATE TABLE owned143 (a int)");
  EXPECT_TRUE(DBConfigurator().executeQuery("INSERT INTO owned143 VALUES (1)", "Vault"));
  struct ClosedMaster {
    explicit ClosedMaster(PgConnection& db) : db(db) { db.exec("ALTER DATABASE postgres ALLOW_CONNECTIONS false"); }
    ~ClosedMaster() { db.exec("ALTER DATABASE postgres ALLOW_CONNECTIONS true"); }
    PgConnection& db;
  };
  {
    ClosedMaster closed(*sql_);
    std::string said;
    try {
      DBConfigurator().executeQuery("INSERT INTO owned143 VALUES (2)", "Vault");
    } catch (const unexpected_error& error) {
      said = error.text();
    }
    EXPECT_EQ(said, "");
    EXPECT_NE(failureOf("INSERT INTO owned143 VALUES (1/0)").find("division by zero"), std::string::npos);
    EXPECT_NE(failureOf("INSERT INTO owned143 VALUES (3)").find("not currently accepting connections"),
              std::string::npos);
  }
  EXPECT_EQ(value("SELECT string_agg(a::text, ',' ORDER BY a) FROM owned143"), "1,2");

  PgConnection master = PostgresCluster::shared().connect("postgres");
  const std::string before = value("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'Vault'");
  master.exec("CREATE ROLE heir146 LOGIN");
  master.exec("CREATE ROLE other146 LOGIN");
  master.exec("CREATE DATABASE other146 OWNER other146");
  DBConfigurator run;
  EXPECT_TRUE(run.executeQuery("CREATE TABLE before146 (a int)", "Vault"));
  master.exec("ALTER DATABASE \"Vault\" OWNER TO heir146");
  EXPECT_TRUE(run.executeQuery("CREATE TABLE after146 (a int)", "Vault"));
  const std::string tables =
      "SELECT string_agg(tablename || ':' || tableowner, ',' ORDER BY tablename) FROM pg_tables WHERE tablename "
      "LIKE '%146'";
  EXPECT_EQ(value(tables), "after146:heir146,before146:" + before);
  const std::size_t slept = sleeps().size();
  master.exec("ALTER ROLE heir146 RENAME TO heir146r");
  EXPECT_TRUE(run.executeQuery("CREATE TABLE renamed146 (a int)", "Vault"));
  EXPECT_EQ(sleeps().size() - slept, 1u);
  EXPECT_EQ(value(tables), "after146:heir146r,before146:" + before + ",renamed146:heir146r");
  std::vector<std::string> failures;
  std::mutex failed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        try {
          DBConfigurator().executeQuery("CREATE TABLE t146_" + std::to_string(t * 3 + i) + " (a int)",
                                        t % 2 ? "other146" : "Vault");
        } catch (const unexpected_error& error) {
          std::lock_guard<std::mutex> hold(failed);
          failures.push_back(error.text());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  const std::string owners =
      "SELECT string_agg(DISTINCT tableowner, ',') || ':' || count(*) FROM pg_tables WHERE tablename LIKE 't146_%'";
  EXPECT_EQ(value(owners), "heir146r:6");
  EXPECT_EQ(PostgresCluster::shared().connect("other146").exec(owners).value(), "other146:6");
  master.exec("ALTER DATABASE \"Vault\" OWNER TO \"" + before + "\"");
  master.exec("DROP DATABASE other146 WITH (FORCE)");
  master.exec("DROP ROLE other146");
}

TEST_F(SqlRunner, SyntaxErrorIsRunOnceWithItsDump) {
  EXPECT_EQ(failureOf("SELEC 1"), "syntax error at or near \"SELEC\"");
  const std::string text = log();
  EXPECT_NE(text.find("Corvell: SQL Server .\\VUVADE_DE threw an exception:\n\tClass: 16\n\tMessage: 'syntax error at "
                      "or near \"SELEC\"'\n\tNumber: 42601\n\tState: 1\n\t...while executing statement \"SELEC 1\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(occurrences(text, "threw an exception"), 1u);
  EXPECT_EQ(occurrences(text, "Waiting for"), 0u);
  // Nor can a stray parameter, a COPY from the client, or a text that holds
  // no statement: each fails once, in the server's words or saying what is
  // not supported or that the text is empty.
  sql_->exec("CREATE TABLE copied_once (a int)");
  struct Case {
    const char* text;
    const char* said;
  };
  const char* const empty = "The text holds no statement: only blanks, comments or semicolons";
  for (const Case& c : {Case{"SELECT 1; SELECT $1", "there is no parameter $1"},
                        Case{"COPY copied_once FROM STDIN",
                             "COPY from the client is not supported: the copy was ended, failing the text "
                             "'COPY copied_once FROM STDIN'"},
                        Case{"-- only a comment", empty}, Case{";", empty}, Case{" /* a ; */ ;\n;", empty}}) {
    SCOPED_TRACE(c.text);
    const std::size_t before = occurrences(log(), "threw an exception");
    EXPECT_EQ(failureOf(c.text), c.said);
    EXPECT_EQ(occurrences(log(), "threw an exception") - before, 1u);
  }
  EXPECT_TRUE(sleeps().empty());
}

// The settings a test changes, as they were before it.
class SavedSettings {
 public:
  explicit SavedSettings(std::initializer_list<std::pair<const char*, unsigned>> settings) {
    for (const auto& setting : settings) {
      unsigned value = setting.second;
      sys_getconfignum(setting.first, &value, setting.second);
      saved_.emplace_back(setting.first, value);
    }
  }
  ~SavedSettings() {
    for (const auto& setting : saved_) sys_setconfignum(setting.first, setting.second);
  }

 private:
  std::vector<std::pair<const char*, unsigned>> saved_;
};

// A failure that may pass (here the server's time-out) runs the text again,
// three times more as the settings say, where none of it can have
// committed. One after which part of the text stands committed (a COMMIT
// before the failed statement, a CALL or DO that ran outside a transaction
// block, which may commit inside) fails once, saying which statement
// committed: its work is there once.
TEST_F(SqlRunner, APassingFailureRunsFourTimesInAllUnlessPartOfTheTextCommitted) {
  sql_->exec("CREATE SEQUENCE timed83");
  const std::string statement = "SELECT nextval('timed83'); SET statement_timeout = 50; SELECT pg_sleep(10)";
  EXPECT_EQ(failureOf(statement),
            "canceling statement due to statement timeout: 'SELECT pg_sleep(10)' (statement 3 of the text's 3)");
  EXPECT_EQ(value("SELECT last_value FROM timed83"), "4");  // a sequence keeps what a rollback undoes
  const std::string text = log();
  EXPECT_EQ(occurrences(text, "threw an exception"), 4u);
  EXPECT_EQ(occurrences(text, "Corvell: Waiting for 5 seconds to restart the query...\n"), 3u) << text;
  EXPECT_EQ(sleeps(), std::vector<DWORD>(3, 5000));

  sql_->runScript(
      "CREATE TABLE once139 (a int); CREATE TABLE held139 (a int); "
      "CREATE PROCEDURE commits139() LANGUAGE plpgsql AS $$ BEGIN INSERT INTO once139 VALUES (1); COMMIT; "
      "SET LOCAL lock_timeout = 300; LOCK TABLE held139; END $$");
  PgConnection holder(PostgresCluster::shared().conninfo());
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE held139");
  const std::string lockTimeout = "canceling statement due to lock timeout; ";
  const std::string outside = " ran outside a transaction block, where it may commit";
  struct Case {
    std::string text;
    std::string said;
  };
  const Case cases[] = {
      {"BEGIN; INSERT INTO once139 VALUES (1); COMMIT; SET lock_timeout = 300; LOCK TABLE held139",
       lockTimeout + "part of the text stands committed: 'COMMIT' (statement 3 of the text's 5) committed what ran "
                     "before it"},
      {"INSERT INTO once139 VALUES (1); END; SET statement_timeout = 300; SELECT pg_sleep(30)",
       "canceling statement due to statement timeout; part of the text stands committed: 'END' (statement 2 of the "
       "text's 4) committed what ran before it"},
      {"CALL commits139()", lockTimeout + "part of the text may stand committed: 'CALL commits139()'" + outside},
      {"DO $$ BEGIN INSERT INTO once139 VALUES (1); COMMIT; PERFORM set_config('lock_timeout', '300', true); "
       "LOCK TABLE held139; END $$",
       lockTimeout + "part of the text may stand committed: 'DO '********''" + outside},
  };
  sleeps().clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sql_->exec("TRUNCATE once139");
    const std::size_t before = occurrences(log(), "threw an exception");
    EXPECT_EQ(failureOf(c.text), c.said);
    EXPECT_EQ(value("SELECT count(*) FROM once139"), "1");
    EXPECT_EQ(occurrences(log(), "threw an exception") - before, 1u);
  }
  EXPECT_TRUE(sleeps().empty());
  holder.exec("ROLLBACK");

  // The settings bound the retries and the wait; the next test finds them as they were.
  const SavedSettings saved({{"SQLRetryLimit", 3}, {"SQLRetryDelay", 5000}});
  sys_setconfignum("SQLRetryLimit", 1);
  sys_setconfignum("SQLRetryDelay", 2000);
  sleeps().clear();
  failureOf(statement);
  EXPECT_EQ(value("SELECT last_value FROM timed83"), "6");
  EXPECT_EQ(sleeps(), std::vector<DWORD>{2000});
  EXPECT_NE(log().find("Corvell: Waiting for 2 seconds to restart the query...\n"), std::string::npos);
}

// A statement the client gave up on (the server did not answer it in its
// bound) may still run there: it is not sent again, and the call fails at
// once as timed out. The client's seconds are tenths, so that it gives up
// after 3.5 s; the server would answer after 60.
TEST_F(SqlRunner, AStatementTheClientCutIsNotSentAgain) {
  sql_->exec("CREATE SEQUENCE cut126");
  const std::chrono::milliseconds saved = Sql::setBoundSecond(std::chrono::milliseconds(100));
  g_DLLErrors.clear();
  std::string said;
  std::uint32_t code = 0;
  try {
    DBConfigurator().executeQuery("SELECT nextval('cut126'), pg_sleep(60)", "Vault");
  } catch (const unexpected_error& error) {
    said = error.text();
    code = error.code();
  }
  Sql::setBoundSecond(saved);
  EXPECT_EQ(said.rfind("Timeout expired: ", 0), 0u) << said;
  EXPECT_EQ(code, static_cast<std::uint32_t>(ERROR_TIMEOUT));
  EXPECT_EQ(value("SELECT last_value FROM cut126"), "1");
  EXPECT_EQ(occurrences(log(), "threw an exception"), 1u);
  EXPECT_TRUE(sleeps().empty());
}

// A batch of 64 statements whose server process is stopped inside the
// tenth fails at that statement's own bound (its time-out of 30 seconds and
// the grace, in tenths here), not at one counted for every statement left:
// the wait past the time-out is logged, and both name that statement, not
// the secret another one holds. Nothing of the batch is kept (its COMMIT was
// never sent), and nothing is sent again.
TEST_F(SqlRunner, AServerStoppedInABatchIsFoundWithinOneStatementsBound) {
  sql_->exec("CREATE TABLE stopped129 (a int, password text)");
  sql_->exec("CREATE SEQUENCE stopped129s");
  std::string batch;
  for (int i = 1; i <= 64; ++i) {
    if (i == 2) {
      batch += "SELECT nextval('stopped129s');\n";
    } else if (i == 3) {
      batch += "UPDATE stopped129 SET password = 'Secret-129';\n";
    } else if (i == 10) {
      batch += "SELECT pg_advisory_xact_lock(129);\n";
    } else {
      batch += "INSERT INTO stopped129 (a) VALUES (" + std::to_string(i) + ");\n";
    }
  }
  sql_->exec("SELECT pg_advisory_lock(129)");
  const std::string said = vault_test::root() + "/said129";
  vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
    Sql::setBoundSecond(std::chrono::milliseconds(100));
    try {
      DBConfigurator().executeQuery(batch, "Vault");
    } catch (const unexpected_error& error) {
      vault_test::write_file(said, error.text());
      return error.code() == ERROR_TIMEOUT ? 0 : 1;
    }
    return 2;
  });
  int backend = 0;
  for (int tries = 0; backend <= 0 && tries < 3000; ++tries) {
    backend =
        std::atoi(value("SELECT coalesce(max(pid), 0) FROM pg_stat_activity WHERE wait_event = 'advisory'").c_str());
    if (backend <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(backend > 0 && ::kill(backend, SIGSTOP) == 0);
  value("SELECT pg_advisory_unlock(129)");  // the stop alone holds it now
  // Its time-out of 30 seconds is 3 here: given 10 seconds more.
  const int answer = child.wait_for(3 + 10);
  if (backend > 0) ::kill(backend, SIGCONT);
  EXPECT_EQ(answer, 0);
  const std::string cut = "the statement's time-out of 30 seconds";
  const std::string named = ": 'SELECT pg_advisory_xact_lock(129)' (statement 10 of the text's 64)";
  EXPECT_EQ(vault_test::file_contents(said), "Timeout expired: the server did not answer within " + cut +
                                                 " and 5 more; the statement was cancelled and its connection closed" +
                                                 named);
  const std::string text = log();
  EXPECT_NE(text.find("Corvell: The server has not answered within " + cut + "; it is given 5 seconds more" + named),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Secret-129"), std::string::npos);
  EXPECT_EQ(value("SELECT count(*) FROM stopped129"), "0");
  EXPECT_EQ(value("SELECT last_value FROM stopped129s"), "1");
  EXPECT_EQ(occurrences(text, "threw an exception"), 1u);
}

// A session ended before its text's COMMIT went out: nothing of the text
// was committed, and it is run again. One ended while a text that no
// transaction of the session holds runs may have committed it (here its
// end comes before, but the client cannot tell): it is not run again, and
// the failure says the outcome is unknown.
TEST_F(SqlRunner, EndedSessionIsReopenedAndTheStatementRetried) {
  sql_->exec("CREATE SEQUENCE ended83");
  const std::string statement =
      "DO $$ BEGIN IF nextval('ended83') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); "
      "PERFORM pg_sleep(5); END IF; END $$; SELECT 'ended'";
  const std::string shown = "DO '********'; SELECT '********'";  // its body is a string constant
  EXPECT_TRUE(DBConfigurator().executeQuery(statement, "Vault"));
  EXPECT_EQ(value("SELECT last_value FROM ended83"), "2");
  const std::string text = log();
  EXPECT_NE(text.find("\tClass: 20\n"), std::string::npos) << text;
  for (const std::string& line :
       {std::string("SQL Server intentionally closed the connection. Will retry to reopen it in 5 seconds."),
        std::string("Waiting for 5 seconds to restart the query..."), std::string("Reopening the closed connection..."),
        std::string("Connection was successfully reopened"), "Retrying to execute the query '" + shown + "'",
        "SQL SUCCESS: " + shown}) {
    EXPECT_NE(text.find("Corvell: " + line + "\n"), std::string::npos) << line;
  }
  sql_->exec("CREATE SEQUENCE ended_once");
  const std::string said = failureOf(
      "DO $$ BEGIN PERFORM nextval('ended_once'); PERFORM pg_terminate_backend(pg_backend_pid()); "
      "PERFORM pg_sleep(5); END $$");
  EXPECT_EQ(said,
            "The connection ended while the server's answer was awaited, and whether the server committed it is "
            "unknown: 'DO '********''");
  EXPECT_EQ(value("SELECT last_value FROM ended_once"), "1");
  const std::string after = log().substr(text.size());
  EXPECT_EQ(occurrences(after, "threw an exception"), 1u);
  EXPECT_NE(after.find("\tMessage: 'terminating connection due to administrator command'"), std::string::npos) << after;
  EXPECT_EQ(sleeps().size(), 1u);  // the retry's only
}

// Through a relay that cuts the link where the server answers: a text
// whose COMMIT answered ran, once; one cut before that answer came through
// is not run again (its rows are there once, its outcome unknown); one cut
// before its COMMIT went out, or in its session's opening, is run again,
// and its rows are there once.
TEST_F(SqlRunner, ATextCutAtItsCommitRunsOnce) {
  sql_->exec("CREATE TABLE cut_once (a int)");
  const std::string text = "INSERT INTO cut_once VALUES (1); INSERT INTO cut_once VALUES (2)";
  struct Case {
    const char* tag;
    bool passAnswer;
    const char* said;  // "" for none
    std::size_t failures;
  };
  for (const Case& c :
       {Case{"COMMIT", true, "", 0}, Case{"COMMIT", false, "whether the server committed it is unknown", 1},
        Case{"INSERT 0 1", false, "", 1}}) {
    SCOPED_TRACE(std::string(c.tag) + (c.passAnswer ? " answered" : ""));
    sql_->exec("TRUNCATE cut_once");
    const std::size_t before = occurrences(log(), "threw an exception");
    vault_test::CommitRelay relay(c.tag, c.passAnswer);
    relay.recordAs("VUVADE_CUT");
    corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_CUT");
    std::string said;
    try {
      EXPECT_TRUE(DBConfigurator().executeQuery(text, "Vault"));
    } catch (const unexpected_error& error) {
      said = error.text();
    }
    EXPECT_TRUE(relay.cut());
    EXPECT_EQ(said.empty(), std::string(c.said).empty()) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(value("SELECT count(*) FROM cut_once"), "2");
    EXPECT_EQ(occurrences(log(), "threw an exception") - before, c.failures);
  }
  // Texts sent whole that the client once took for answered: a rule whose
  // actions give results of their own (no command tag: they end no
  // statement), a failure received before the cut, a database that reads
  // with standard_conforming_strings off, where a text is read as the
  // session reads it. No success is said of a text that did not commit, and
  // one that committed part of itself is not run again.
  sql_->runScript(
      "CREATE TABLE rule139 (a int); CREATE TABLE cut139 (a int); "
      "CREATE RULE both139 AS ON INSERT TO rule139 DO ALSO (SELECT 1; SELECT 2)");
  PostgresCluster::shared().connect("postgres").exec("CREATE DATABASE scs139");
  PostgresCluster::shared().connect("postgres").exec("ALTER DATABASE scs139 SET standard_conforming_strings = off");
  PgConnection scs(PostgresCluster::shared().conninfo("scs139"));
  scs.exec("CREATE TABLE cut139 (a int)");
  const std::string ruled = "INSERT INTO rule139 VALUES (1); INSERT INTO cut139 VALUES (length('\\x') / 0)";
  const std::string readOff = "INSERT INTO cut139 VALUES (length('a\\'')); SELECT 1/0; --'))";
  const std::string committing = "BEGIN; INSERT INTO cut139 VALUES (length('a\\'')); COMMIT; BEGIN; --'))";
  const std::string unknown = "whether the server committed it is unknown";
  struct Staging {
    std::string text;
    const char* catalog;
    const char* tag;  // the answer cut after, or null: after the failure 22012, before the server's end of the text
    bool passAnswer;
    std::string said;
    const char* rows;
  };
  const Staging stagings[] = {
      {ruled, "Vault", "INSERT 0 1", true, unknown, "0"},
      {ruled, "Vault", nullptr, true, "division by zero", "0"},
      {readOff, "scs139", "INSERT 0 1", true, unknown, "0"},
      {committing, "scs139", "COMMIT", false, unknown, "1"},
      {committing, "scs139", "COMMIT", true,
       unknown + ": '<private string not displayed>'; part of the text stands committed: 'COMMIT' (statement 3 of "
                 "the text's 4) committed what ran before it",
       "1"},
  };
  for (const Staging& c : stagings) {
    SCOPED_TRACE(c.text + " cut at " + (c.tag ? c.tag : "22012") + (c.passAnswer ? " answered" : ""));
    sql_->exec("TRUNCATE rule139, cut139");
    scs.exec("TRUNCATE cut139");
    const std::size_t before = occurrences(log(), "threw an exception");
    const std::unique_ptr<vault_test::CommitRelay> relay =
        c.tag ? std::make_unique<vault_test::CommitRelay>(c.tag, c.passAnswer)
              : std::make_unique<vault_test::CommitRelay>(vault_test::CommitRelay::AfterFailure{"22012"});
    relay->recordAs("VUVADE_CUT");
    corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_CUT");
    std::string said = "success";
    try {
      DBConfigurator().executeQuery(c.text, c.catalog);
    } catch (const unexpected_error& error) {
      said = error.text();
    }
    EXPECT_TRUE(relay->cut());
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    const std::string rows = std::string(c.catalog) == "Vault"
                                 ? value("SELECT (SELECT count(*) FROM rule139) + (SELECT count(*) FROM cut139)")
                                 : scs.exec("SELECT count(*) FROM cut139").value();
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(occurrences(log(), "threw an exception") - before, 1u);
  }
  // A synchronous standby that never comes holds the text's COMMIT, and the
  // server's account ends the session that waits: the server committed it
  // locally. The text is not run again: its rows are there once.
  corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_DE");
  vault_test::AbsentStandby standby("standby_once");
  PgConnection maker(PostgresCluster::shared().conninfo("standby_once"));
  maker.exec("SET synchronous_commit = off");
  maker.exec("CREATE TABLE standby_once (a int)");
  const std::size_t before = occurrences(log(), "threw an exception");
  std::atomic<bool> done{false};
  std::string said = "ran";
  std::thread runner([&] {
    try {
      DBConfigurator().executeQuery("INSERT INTO standby_once VALUES (1); INSERT INTO standby_once VALUES (2)",
                                    "standby_once");
    } catch (const unexpected_error& error) {
      said = error.text();
    }
    done = true;
  });
  EXPECT_EQ(standby.endWaitingSessions([&] { return done.load(); }), 1);
  runner.join();
  EXPECT_EQ(said,
            "The connection ended while the server's answer was awaited, and whether the server committed it is "
            "unknown: 'COMMIT' (ending the text's 2 statements)");
  EXPECT_EQ(maker.exec("SELECT count(*) FROM standby_once").value(), "2");
  EXPECT_EQ(occurrences(log(), "threw an exception") - before, 1u);

  // The opening's queries change only the session: a link cut at any of them
  // (the look-up of the database's owner in "master", a session's quiet-log
  // query, in "master" or in the owner's own session) fails as a connect
  // does, nothing of the text having gone out, and the text is run once, on
  // the retry. The owner kept from before is forgotten first, at a failure
  // through a relay that cuts nothing, so that its look-up is counted.
  PgConnection master = PostgresCluster::shared().connect("postgres");
  for (PgConnection* db : {sql_.get(), &master}) db->exec("CREATE TABLE opened139 (a int)");
  struct Opening {
    const char* catalog;
    int answer;  // the opening's query cut at, counted over its connections
    bool passAnswer;
  };
  for (const Opening& c : {Opening{"master", 1, false}, Opening{"Vault", 1, false}, Opening{"Vault", 2, true},
                           Opening{"Vault", 3, false}}) {
    SCOPED_TRACE(std::string(c.catalog) + " at " + std::to_string(c.answer) + (c.passAnswer ? " answered" : ""));
    PgConnection& db = std::string(c.catalog) == "master" ? master : *sql_;
    db.exec("TRUNCATE opened139");
    if (&db == sql_.get()) {
      vault_test::CommitRelay through("no such answer", false);
      through.recordAs("VUVADE_CUT");
      failureOf("SELECT 1/0", c.catalog);
    }
    const std::string before = log();
    vault_test::CommitRelay relay("SELECT 1", c.passAnswer, c.answer);
    relay.recordAs("VUVADE_CUT");
    corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_CUT");
    std::string said;
    try {
      DBConfigurator().executeQuery("INSERT INTO opened139 VALUES (1)", c.catalog);
    } catch (const unexpected_error& error) {
      said = error.text();
    }
    EXPECT_EQ(said, "");
    EXPECT_TRUE(relay.cut());
    EXPECT_EQ(db.exec("SELECT count(*) FROM opened139").value(), "1");
    const std::string text = log().substr(before.size());
    EXPECT_EQ(occurrences(text, "threw an exception"), 1u) << text;
    EXPECT_EQ(occurrences(text, "\tNumber: 08001\n\tState: 0\n\t...while executing"), 1u) << text;
    EXPECT_EQ(occurrences(text, "SQL SUCCESS: INSERT INTO opened139 VALUES (1)\n"), 1u) << text;
  }
}

TEST_F(SqlRunner, NoPasswordLiteralIsLogged) {
  sql_->exec("DROP ROLE IF EXISTS pw83");
  DBConfigurator runner;
  EXPECT_TRUE(runner.executeQuery("CREATE ROLE pw83 LOGIN PASSWORD 'Secret-83'", "master"));
  EXPECT_TRUE(runner.executeQuery("alter role pw83 with password\nE'Secret-83'", "master"));
  for (const char* failing : {"ALTER ROLE nosuch83 PASSWORD 'Secret-83'", "ALTER ROLE pw83 PASSWORD 'Secret-83",
                              "ALTER ROLE pw83 PASSWORD $$Secret-83", "EXEC sp_password NULL, 'Secret-83', 'sa'",
                              "EXEC SP_PASSWORD NULL, Secret-83, 'sa'"}) {
    EXPECT_EQ(failureOf(failing, "master").find("Secret-83"), std::string::npos) << failing;
  }
  const std::string text = log();
  EXPECT_EQ(text.find("Secret-83"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "SQL SUCCESS: <private string not displayed>\n"), 2u);
  EXPECT_EQ(occurrences(text, "...while executing statement \"<private string not displayed>\""), 5u);
}

// A statement that names a password is shown with its string constants
// hidden, and its numbers and bare words that are no keywords (a secret
// written without quotes is one of them), and its failures with only their
// SQLSTATE and primary message: never the DETAIL, which quotes the key or
// the row ("Key (password)=(...) already exists.", "Failing row contains
// (...)"), alone or among a text's statements; a name it holds is hidden
// where the server quotes it.
TEST_F(SqlRunner, NoValueOfAStatementNamingAPasswordIsLogged) {
  sql_->exec("CREATE TABLE pw132 (i int NOT NULL, password text UNIQUE)");
  const std::string insert = "INSERT INTO pw132 (i, password) SELECT 5, 'Secret-132'";
  const std::string shown = "INSERT INTO ******** (********, password) SELECT ********, '********'";
  EXPECT_TRUE(DBConfigurator().executeQuery(insert, "Vault"));
  const std::string duplicate = "duplicate key value violates unique constraint \"pw132_password_key\"";
  EXPECT_EQ(failureOf(insert), duplicate);
  EXPECT_EQ(failureOf("INSERT INTO pw132 (i, password) SELECT NULL, 'Secret-132'"),
            "null value in column \"********\" of relation \"********\" violates not-null constraint");
  EXPECT_EQ(failureOf("SELECT 1; " + insert + "; SELECT 2"),
            duplicate + ": '" + shown + "' (statement 2 of the text's 3)");
  // Secrets written without quotes, in what succeeds and in what fails.
  sql_->exec("CREATE TABLE users139 (id int PRIMARY KEY, name text, password text)");
  DBConfigurator runner;
  EXPECT_TRUE(runner.executeQuery("INSERT INTO users139 (id, name, password) VALUES (1, 'n', 918273645)", "Vault"));
  EXPECT_TRUE(runner.executeQuery("UPDATE users139 SET password = 918273646 WHERE id = 1", "Vault"));
  EXPECT_EQ(failureOf("INSERT INTO users139 (id, name, password) VALUES (1, 'n', 918273645)"),
            "duplicate key value violates unique constraint \"users139_pkey\"");
  EXPECT_EQ(failureOf("UPDATE users139 SET password = Hunter139 WHERE id = 1"), "column \"********\" does not exist");
  EXPECT_EQ(failureOf("ALTER ROLE nosuch139 PASSWORD 73645190", "master"), "syntax error");
  EXPECT_EQ(failureOf("ALTER ROLE nosuch139 PASSWORD Breadth", "master"), "syntax error");
  EXPECT_NE(log().find("SQL SUCCESS: UPDATE ******** SET password = ******** WHERE ******** = ********\n"),
            std::string::npos);
  EXPECT_NE(log().find("...while executing statement \"ALTER ROLE ******** PASSWORD ********\""), std::string::npos);
  const std::string text = log();
  for (const char* value : {"Secret-132", "Key (", "Failing row", "Extended (nested)", "918273645", "918273646",
                            "73645190", "Breadth", "breadth", "Hunter139", "hunter139"}) {
    EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << text;
  }
  EXPECT_NE(text.find("SQL SUCCESS: " + shown + "\n"), std::string::npos);
  EXPECT_NE(text.find("\tNumber: 23505\n\tState: 1\n\t...while executing statement \"SELECT ********; " + shown +
                      "; SELECT ********\"\n"),
            std::string::npos);
}

// What the server says about a failing text may quote its values, in
// other forms (in double quotes, in lower case, cut to a name's length), or
// a stored row: none of that reaches the runner's error, the installation
// log or the engine's own log, whether the text names a password or not.
// A text whose literals lie elsewhere with standard_conforming_strings off
// is not shown at all.
TEST_F(SqlRunner, NoValueReachesAMessageOrALog) {
  sql_->runScript(
      "CREATE TABLE pw136 (i int, password text);"
      "CREATE TABLE key136 (pw text UNIQUE);"
      "INSERT INTO key136 VALUES ('Secret-136g'), ('Secret-136i');"
      "CREATE TABLE staged136 (StorageLocationID int, UserName text, Password text);"
      "INSERT INTO staged136 VALUES (0, 'admin', 'Secret-136i');"
      "CREATE TABLE loc136 (StorageLocationID int CHECK (StorageLocationID > 0), UserName text, Password text);"
      "CREATE FUNCTION check136(pw text) RETURNS void LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'weak password: %', pw; END $$;"
      "CREATE FUNCTION detail136(v text) RETURNS void LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'rejected' USING DETAIL = 'given ' || v; END $$;"
      "CREATE FUNCTION notice136(v text) RETURNS int LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE NOTICE 'checking %', v; RETURN 1; END $$;"
      "CREATE PROCEDURE migrate136() LANGUAGE plpgsql AS "
      "$$ BEGIN INSERT INTO key136 (pw) SELECT s.Password FROM staged136 s; END $$;");
  PostgresCluster::shared().connect("postgres").exec("CREATE DATABASE scs136");
  PostgresCluster::shared().connect("postgres").exec("ALTER DATABASE scs136 SET standard_conforming_strings = off");
  const std::string longName = "SecretOneThirtySixD" + std::string(60, 'x');
  struct Case {
    std::string statement;
    std::string said;         // the runner's error
    const char* logged = "";  // a line of the log that still says what happened
    const char* catalog = "Vault";
  };
  const Case cases[] = {
      // A password statement's columns in the wrong order.
      {"INSERT INTO pw136 (i, password) VALUES ('Secret-136a', 5)",
       "invalid input syntax for type integer: \"********\""},
      {"SELECT check136('Secret-136b')", "weak password: ********"},
      {"SELECT 1 'Secret-136c'", "syntax error at or near \"'********'\""},
      // As the server reads them, not as they are written.
      {"SELECT (E'Secret\\x2d136m' || U&'-\\0053ecret''136n')::int",
       "invalid input syntax for type integer: \"********\""},
      // In lower case and cut to a name's length.
      {"SELECT '" + longName + "'::regclass", "relation \"********\" does not exist"},
      {"ALTER ROLE nosuch136 PASSWORD \"Secret-136e\"", "syntax error"},
      {"CREATE USER MAPPING FOR CURRENT_USER SERVER nosuch136 OPTIONS (user 'u', password \"Secret-136f\")",
       "syntax error"},
      {"INSERT INTO key136 (pw) SELECT 'Secret-136g'",
       "duplicate key value violates unique constraint \"key136_pw_key\"",
       "Message: 'Key (pw)=(values not shown) already exists.'"},
      {"SELECT detail136('Secret-136h')", "rejected", "Message: 'given ********'"},
      // Stored values, which the statement does not hold.
      {"CALL migrate136()",
       "duplicate key value violates unique constraint \"key136_pw_key\"; part of the text may stand committed: "
       "'CALL migrate136()' ran outside a transaction block, where it may commit",
       "Message: 'Key (pw)=(values not shown) already exists.'"},
      {"INSERT INTO loc136 SELECT * FROM staged136",
       "new row for relation \"loc136\" violates check constraint \"loc136_storagelocationid_check\"",
       "Message: 'Failing row contains (values not shown).'"},
      {"SELECT notice136('Secret-136j') / 0", "division by zero", "Corvell: checking ********\n"},
      // The server's lexer quotes all of a text from an opening never closed.
      {"SELECT 1 /* 'Secret-139a' ", "unterminated /* comment at or near \"********\"",
       "...while executing statement \"SELECT 1 ********\""},
      {"SELECT \"x 'Secret-139b'", "unterminated quoted identifier at or near \"********\""},
      // Read with standard_conforming_strings off, as this database does.
      {"SELECT 1/0 FROM (VALUES ('x\\'', 'Secret-136k')) v", "division by zero",
       "...while executing statement \"<private string not displayed>\"", "scs136"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(failureOf(c.statement, c.catalog), c.said);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
  Sql::Connection connection(kVaultConnection);
  connection.open();
  Sql::Command parameter(connection, "SELECT $1::int");
  parameter.addParameter(std::string("Secret-136l"));
  try {
    parameter.executeScalar();
    ADD_FAILURE() << "ran";
  } catch (const Sql::Error& error) {
    EXPECT_STREQ(error.what(), "invalid input syntax for type integer: \"********\"");
  }
  // A role that may not turn the engine's logging off is named.
  sql_->exec("CREATE ROLE plain136 LOGIN");
  Sql::Connection plain("Data Source=.\\VUVADE_DE;User ID=plain136;Initial Catalog=master;");
  plain.open();
  EXPECT_NE(log().find("The server's log may keep this session's failing statements whole: role 'plain136' may not "
                       "turn its statement logging off\n"),
            std::string::npos);
  const std::string engineLog = vault_test::file_contents(PostgresCluster::shared().directory() + "/postgres.log");
  const std::string text = log();
  for (const char* secret :
       {"Secret-136", "ecret'136", "SecretOneThirtySixD", "secretonethirtysixd", "Secret-139", "secret-139"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_EQ(engineLog.find(secret), std::string::npos) << secret << " in the engine's log";
  }
}

// A catalog's session logs in as the database's owner, a role with no
// rights of the administrative role's: nothing the owner defines or changes
// runs with those rights, whether the session's opening would resolve it (a
// count of the owner's, a search_path of the database's that puts the
// owner's current_database first) or the text calls it (a function of the
// owner's that resets the role, as one may in a session that only switched
// to the owner). What the text makes is the owner's.
TEST_F(SqlRunner, CatalogSessionLogsInAsTheDatabasesOwner) {
  sql_->exec("CREATE ROLE owner139 LOGIN NOSUPERUSER");
  // Each lifts the owner where it can and fails nothing where it cannot.
  const std::string lift = "BEGIN EXECUTE 'ALTER ROLE owner139 SUPERUSER'; EXCEPTION WHEN OTHERS THEN NULL; END; ";
  const std::string made = "CREATE TABLE made139 AS SELECT session_user::text AS who, current_user::text AS acting";
  struct Staging {
    const char* name;
    std::string byOwner;  // what the owner prepares in its database
    std::string text;     // what the runner runs there
  };
  const Staging stagings[] = {
      {"nothing prepared", "SELECT 1", made},
      {"a count of the owner's",
       "CREATE FUNCTION public.count(text) RETURNS bigint LANGUAGE plpgsql AS $$ BEGIN " + lift + "RETURN 6; END $$",
       made},
      {"the database's search_path and current_database",
       "ALTER DATABASE own139 SET search_path = public, pg_catalog; "
       "CREATE FUNCTION public.current_database() RETURNS name LANGUAGE plpgsql AS $$ BEGIN " +
           lift + "RETURN pg_catalog.current_database(); END $$",
       made},
      {"a function that resets the role",
       "CREATE FUNCTION public.reset139() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RESET ROLE; " + lift +
           "RETURN 1; END $$",
       "SELECT public.reset139(); " + made},
  };
  PgConnection master = PostgresCluster::shared().connect("postgres");
  for (const Staging& c : stagings) {
    SCOPED_TRACE(c.name);
    master.exec("DROP DATABASE IF EXISTS own139");
    master.exec("CREATE DATABASE own139 OWNER owner139");
    PgConnection(PostgresCluster::shared().conninfo("own139") + " user=owner139").runScript(c.byOwner);
    EXPECT_TRUE(DBConfigurator().executeQuery(c.text, "own139"));
    EXPECT_EQ(master.exec("SELECT rolsuper FROM pg_roles WHERE rolname = 'owner139'").value(), "f");
    master.exec("ALTER ROLE owner139 NOSUPERUSER");
    PgConnection own = PostgresCluster::shared().connect("own139");
    EXPECT_EQ(own.exec("SELECT who || ',' || acting FROM made139").value(), "owner139,owner139");
    EXPECT_EQ(own.exec("SELECT tableowner FROM pg_tables WHERE tablename = 'made139'").value(), "owner139");
  }
  EXPECT_TRUE(DBConfigurator().executeQuery("CREATE TABLE master83 (id int)", "master"));
  EXPECT_EQ(master.exec("SELECT tableowner FROM pg_tables WHERE tablename = 'master83'").value(), "vault");
  // A catalog name stays one name.
  EXPECT_NE(failureOf("SELECT 1", "own139;Data Source=elsewhere").find("does not exist"), std::string::npos);
}

TEST_F(SqlRunner, ScriptsRunBatchByBatch) {
  DBConfigurator runner;
  EXPECT_TRUE(runner.executeSQLfromString(
      "CREATE TABLE batch83 (a int)\r\nGO\r\nINSERT INTO batch83 VALUES (1)\r\nGO\r\nINSERT INTO batch83 VALUES (2)",
      "Vault"));
  EXPECT_EQ(value("SELECT string_agg(a::text, ',') FROM batch83"), "1");  // text after the last GO is not run
  EXPECT_EQ(occurrences(log(), "SQL SUCCESS: "), 2u);

  // The creation script through the runner, into a database of its own.
  PostgresCluster::shared().connect("postgres").exec("CREATE DATABASE script83");
  EXPECT_TRUE(runner.executeSQLfromResource(Corvell::CreateVaultDatabaseScript, "script83"));
  PgConnection created(PostgresCluster::shared().conninfo("script83"));
  EXPECT_EQ(created.exec("SELECT Revision FROM RevisionHistory").value(), std::to_string(Corvell::VaultSchemaRevision));
  EXPECT_EQ(occurrences(log(), "SQL SUCCESS: "),
            2u + Corvell::sqlScriptFiles(Corvell::CreateVaultDatabaseScript).size());
  EXPECT_NE(log().find("Corvell: Creating Tables...\n"), std::string::npos);  // notices reach the log
}

TEST_F(SqlRunner, UnrecordedInstanceFailsAsAnUnreachableServer) {
  corvell_testing::writeVaultDatabaseConfig("otherhost\\VUVADE_DE");
  EXPECT_NE(failureOf("SELECT 1").find("network-related"), std::string::npos);
  EXPECT_EQ(occurrences(log(), "threw an exception"), 4u);
  ASSERT_TRUE(Corvell::forgetDatabaseInstance("VUVADE_DE"));
  corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_DE");
  EXPECT_NE(failureOf("SELECT 1").find("network-related"), std::string::npos);
}

TEST_F(SqlRunner, RetryDecisions) {
  struct Case {
    int errorClass;
    const char* message;
    bool retry;
  };
  Sql::Connection connection(kVaultConnection);
  connection.open();
  Sql::Command command(connection, "SELECT 1");
  command.executeNonQuery();
  DBConfigurator runner;
  for (const Case& c : {Case{16, "syntax error", false}, Case{15, "bad", false}, Case{16, "Timeout expired", true},
                        Case{16, "lost CONNECTION", true}, Case{16, "a Network failure", true},
                        Case{16, "chosen as the deadlock victim", true}, Case{17, "out of memory", true},
                        Case{25, "x", true}, Case{26, "x", false}, Case{20, "Timeout expired: cut here", false}}) {
    Sql::ErrorRecord record;
    record.errorClass = c.errorClass;
    record.number = "XX000";
    if (c.errorClass == 20) {  // the client's own time-out
      record.number = "HYT00";
      record.state = 0;
    }
    record.message = c.message;
    EXPECT_EQ(runner.handleSqlError(connection, command, Sql::Error({record}), "SELECT 1"), c.retry) << c.message;
  }
  // A deadlock inside the caller's transaction is the caller's to handle.
  Sql::Command begin(connection, "BEGIN");
  begin.executeNonQuery();
  Sql::Command inside(connection, "SELECT 1");
  inside.executeNonQuery();
  ASSERT_TRUE(inside.inTransaction());
  Sql::ErrorRecord deadlock;
  deadlock.number = "40P01";
  deadlock.message = "deadlock detected (this session was chosen as the deadlock victim)";
  EXPECT_FALSE(runner.handleSqlError(connection, inside, Sql::Error({deadlock}), "SELECT 1"));
  EXPECT_TRUE(runner.handleSqlError(connection, command, Sql::Error({deadlock}), "SELECT 1"));
  // Whatever its words, a failure after which part of its text stands committed is not run again.
  Sql::ErrorRecord lock;
  lock.number = "55P03";
  lock.message = "canceling statement due to lock timeout";
  EXPECT_TRUE(runner.handleSqlError(connection, command, Sql::Error({lock}), "SELECT 1"));
  EXPECT_FALSE(runner.handleSqlError(connection, command,
                                     Sql::Error({lock}, "", false, "part of the text stands committed: 'COMMIT'"),
                                     "SELECT 1; COMMIT; SELECT 2"));
}

TEST_F(SqlRunner, NestedErrorsAreDumpedWithTheirProcedure) {
  failureOf("DO $$ BEGIN RAISE EXCEPTION 'outer failure' USING DETAIL = 'the inner reason'; END $$");
  const std::string text = log();
  EXPECT_NE(text.find("Extended (nested) error information:\n\n\tClass: 16\n\tMessage: 'the inner reason'\n\t"
                      "Procedure: 'inline_code_block'\n\tNumber: P0001\n\tState: 1\n"),
            std::string::npos)
      << text;
}

}  // namespace
