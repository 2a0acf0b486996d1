#pragma once
// Sql: the installer's client of the vault database engine (PostgreSQL
// through libpq) in the shape the installer's code expects of a SQL Server
// client: a connection opened from a connection string, commands with
// parameters and a time-out, run as non-query, scalar or reader, and
// failures that carry class, number, state, server, procedure and message.
//
// Connection strings keep their "Key=Value;" form: "Data Source" names an
// instance of this computer (see database_instance.h), "Initial Catalog"
// the database ("master" is "postgres"), "Integrated Security" logs in as
// the instance's administrative role, "User ID" and "Password" as a given
// role, "Connect Timeout" bounds the connect. A session in a catalog other
// than "master" without a "User ID" logs in as the database's owner, so
// that what a script makes belongs to the role the vault's programs use and
// nothing that role defines runs with the administrative role's rights (a
// switch of role is no bound: the owner's code may switch back). The owner
// is looked up by the administrative role in "master", its password is the
// one the vault's database configuration holds for it (none where that
// names another role), and neither is shown; before it runs anything, the
// owner's session reads from the catalog that its role still owns the
// database (one looked up earlier may not). The session's own queries
// name everything they call in pg_catalog, so that they resolve nothing
// through a search_path the database's owner may set. They change only the
// session: a link lost while they run fails the open as a connect that
// failed (SQLSTATE 08001, class 20), which may be tried again; one not
// answered within kDefaultTimeout and kAnswerGrace is given up on as a
// statement is (timedOut()), its outcome known.
//
// The server is another account's, which may stop it: every statement is
// bounded here as well as by the server's statement_timeout. A text of
// several statements goes out as one pipeline inside one transaction (its
// own BEGIN and COMMIT, or the session's), each statement's answer sent as
// it ends, so that each is waited for on its own; one whose statements
// cannot be told apart for certain goes whole, as the server then answers
// them all at its end. A statement left unanswered for its time-out (a text
// sent whole: for each statement not answered yet) is logged, and after
// kAnswerGrace seconds more it is cancelled, its connection closed, and it
// fails with a time-out error (timedOut()) naming it; nothing is sent again.
// A connection that ends while an answer that may commit is awaited fails
// with an unknown outcome (outcomeUnknown()); a COMMIT the server answered
// counts as committed. A text that the server may read otherwise once its
// statements ran (a backslash in a string constant, a U&'' constant, a
// byte past ASCII: what standard strings, backslash quotes and the client
// encoding change) goes whole too, since the server reads a whole text
// before running any of it; so does one that holds a parameter ($1), which
// the server then refuses in its own words. Every session asks for the
// client encoding UTF8 when it opens, which no setting of the database or
// the role and no PGCLIENTENCODING outranks; a text read in an encoding
// whose characters may hold an ASCII byte (one the session's own texts
// set) is read by its characters, but its reading is never taken for
// certain: its outcome on a lost link is unknown. COPY with the client (FROM
// STDIN) is not supported: the copy is ended and the text fails.
//
// What the server says about a text (its messages, details and notices)
// may quote the text's values or a stored row: before it is kept or logged,
// each value of the text's string constants (read with standard strings on
// and off) and of its parameters is hidden wherever it appears, in any
// letter case, doubled quotes or cut to a name's length, and a row's values
// ("Failing row contains", "Key (...)=(...)") are dropped. A session logs no
// failing statement, and no error, in the engine's own log, where its role
// may set that.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// libpq's handles, as libpq-fe.h declares them: callers need not see libpq.
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace Sql {

struct PendingAnswer;
struct Scrubber;

// One error record. Class as SQL Server grades it: 16 for what the
// statement did, 17 and above for the server, its resources or the
// connection; number is the SQLSTATE.
struct ErrorRecord {
  int errorClass = 16;
  std::string number;
  int state = 1;  // 1 reported by the server, 0 by the client library
  std::string server;
  std::string procedure;
  std::string message;
};

class Error : public std::runtime_error {
 public:
  // The first record is the error itself, the others its nested ones;
  // `where` names the statement of a text that failed and its place, as
  // what() shows it after the message; `outcomeUnknown` says that the
  // server may have committed what failed; `committed` names the statement
  // of the text that committed part of it, or may have, as what() shows it
  // last.
  explicit Error(const std::vector<ErrorRecord>& records, const std::string& where = "", bool outcomeUnknown = false,
                 const std::string& committed = "");

  const ErrorRecord& record() const { return records_.front(); }
  int errorClass() const { return record().errorClass; }
  const std::string& number() const { return record().number; }
  int state() const { return record().state; }
  const std::string& server() const { return record().server; }
  const std::string& procedure() const { return record().procedure; }
  const std::string& message() const { return record().message; }
  // The records after the first.
  std::vector<ErrorRecord> nested() const;
  // Whether the server gave no answer within the statement's bound.
  bool timedOut() const;
  // Whether the server may have committed it: given up on, or its
  // connection ended, while an answer that may commit was awaited. Such a
  // text is never run again.
  bool outcomeUnknown() const { return outcomeUnknown_; }
  // What of the text may stand committed although it failed, as the
  // client reads the text: the statement that committed (a COMMIT or END
  // answered before the failure) or may have (a CALL or DO run outside a
  // transaction block); empty where nothing can. Such a text is never run
  // again either.
  const std::string& committed() const { return committed_; }

 private:
  std::vector<ErrorRecord> records_;
  bool outcomeUnknown_ = false;
  std::string committed_;
};

// The class of a server error from its SQLSTATE and severity.
int errorClassOf(const std::string& sqlState, const std::string& severity);

// Seconds a statement's answer is waited for past its time-out, so that a
// server that keeps its own statement_timeout answers first, in its words.
constexpr int kAnswerGrace = 5;

// Test seam: the length of one second of the client's own bounds (the
// statements' and the cancel's), so that a server that never answers is
// given up on fast. Answers the previous length.
std::chrono::milliseconds setBoundSecond(std::chrono::milliseconds length);

// The role that owns `database` on the instance `dataSource` names, as
// that instance's administrative role reads it in "master", in a session
// whose search_path is pg_catalog, pg_temp; raises Sql::Error as
// Connection::open does (class 20 where the database is not there).
std::string databaseOwner(const std::string& dataSource, const std::string& database, int connectTimeoutSeconds = 15);

// The settings each session turns off so that the engine's log keeps none
// of its statements: a role that is no superuser turns off those it was
// granted SET on (GRANT SET ON PARAMETER), or calls the function that
// quietLogDefinition makes where its database offers it, and its session
// logs a line where that is not all of them.
std::vector<std::string> quietLogSettings();

// What the administrative role runs in a database, in the schema
// quietLogSchema() that it made there itself, so that the database's owner
// (`quotedOwner`, quoted as a name) can quiet its own sessions and none
// other: a function of the administrative role's that turns the settings
// off for the session calling it, where that session logged in as the
// owner. A right to SET them would let the owner set them for every
// session of its database too (ALTER DATABASE ... SET), the administrative
// role's included.
std::string quietLogSchema();
std::vector<std::string> quietLogDefinition(const std::string& quotedOwner);

// A value as a connection string holds it: quoted when it would end or
// split the pair ("a;b" gives "\"a;b\"").
std::string connectionStringValue(const std::string& value);

// The pairs of a connection string, keys in lower case, in order.
std::vector<std::pair<std::string, std::string>> parseConnectionString(const std::string& text);

class Connection {
  friend std::string databaseOwner(const std::string& dataSource, const std::string& database,
                                   int connectTimeoutSeconds);

 public:
  explicit Connection(const std::string& connectionString);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Raises Sql::Error; an instance that is not recorded fails as an
  // unreachable server does.
  void open();
  void close();
  bool isOpen() const;
  bool inTransaction() const;

  const std::string& connectionString() const { return text_; }
  const std::string& dataSource() const { return dataSource_; }
  // The role a session in a catalog other than "master" with no "User ID"
  // logs in as: looked up at its first open (databaseOwner), or as given
  // here by a caller that looked it up for an earlier session of the same
  // database; forgotten when a login as it fails. A session that finds,
  // once logged in, that the role no longer owns the database looks it up
  // again and logs in anew, once. Empty before.
  const std::string& owner() const { return owner_; }
  void setOwner(const std::string& owner) { owner_ = owner; }
  PGconn* native() { return conn_; }

  // The session's statement time-out in seconds (0: none), set when it differs.
  void useTimeout(int seconds);

  // Runs `text` (several statements, or one with `parameters` as $1, $2
  // ...), each statement bounded by `timeoutSeconds` (0: no bound); the
  // last result, as PQexec answers it, or the first failure, after which
  // the text's transaction is rolled back. Past the bound it is cancelled,
  // the connection is closed, and a time-out error naming the statement is
  // raised; it says the outcome is unknown where the server may have
  // committed it by then (the text's COMMIT, or a text sent whole with a
  // COMMIT of its own or statements that no transaction block holds at its
  // end: one whose last BEGIN is never ended commits nothing). A connection
  // that ends there fails with an unknown outcome too, unless the answer
  // that commits came first: then the text ran. Success is said only of a
  // text each of whose statements answered (their command tags are counted,
  // not the results: a rule's actions give results of their own) and none
  // failed. A text sent whole is read as the session reads it (its
  // standard_conforming_strings as the server reports it). A COPY from the
  // client fails; so does a text that holds no statement, at once.
  PGresult* run(const std::string& text, const std::vector<std::optional<std::string>>* parameters, int timeoutSeconds);
  // Where the last run's failure arose when it was one of a text's
  // statements sent one by one (or their COMMIT): the statement as shown,
  // and its place; otherwise empty.
  const std::string& failedAt() const { return failedAt_; }
  // What of the text of the last run's failure may stand committed, as
  // Error::committed says it; otherwise empty.
  const std::string& committed() const { return committed_; }
  // What the server's texts about the last run (its failure, its notices)
  // may not show; none before the first run.
  const Scrubber* scrubber() const { return scrubber_.get(); }

 private:
  // Opens the session; false, closed and its owner forgotten, where it
  // logged in as the database's owner and that role no longer owns it.
  bool openSession();
  // Whether the session reads texts as statementsOf splits them (standard
  // strings, an encoding without ASCII trail bytes) and may take a text's
  // statements one by one (no failed transaction open).
  bool splitsAsTheServer() const;
  PGresult* runWhole(const std::string& text, const std::vector<std::optional<std::string>>* parameters,
                     int timeoutSeconds);
  PGresult* runEach(const std::string& text, const std::vector<std::string>& statements, int timeoutSeconds);
  // One of the session's own queries (one statement, its values as
  // parameters), which change nothing but the session: its result, a
  // failure the server reports as it said it, a time-out as a statement's
  // (bounded by `timeoutSeconds`, or Command::kDefaultTimeout for 0), a link lost
  // as a connect that failed. At the opening (`during` null) a failure also
  // closes the session; otherwise `during` says when it was lost.
  PGresult* openingQuery(const std::string& query, const std::vector<std::optional<std::string>>& values,
                         const char* during = nullptr, int timeoutSeconds = 0);
  [[noreturn]] void giveUp(const PendingAnswer& pending);
  // Raises the failure of a connection that ended while `pending`, which may
  // commit, was awaited; `said` is how it ended, `committed` what of the
  // text stands committed already.
  [[noreturn]] void endedUnknown(const PendingAnswer& pending, PGresult* said, const std::string& committed = "");

  std::string text_;
  std::string dataSource_;
  std::string catalog_;
  std::string user_;
  std::string password_;
  bool integrated_ = false;
  int connectTimeout_ = 15;
  bool pinnedPath_ = false;  // search_path pg_catalog, pg_temp from the start
  std::string owner_;
  PGconn* conn_ = nullptr;
  int sessionTimeout_ = -1;
  std::string failedAt_;
  std::string committed_;
  std::shared_ptr<const Scrubber> scrubber_;
};

class Reader {
 public:
  explicit Reader(PGresult* result);
  // Moves to the next row; false after the last.
  bool read();
  int fieldCount() const;
  bool isNull(int column) const;
  std::string getString(int column) const;  // "" for NULL

 private:
  std::shared_ptr<PGresult> result_;
  int row_ = -1;
};

class Command {
 public:
  static constexpr int kDefaultTimeout = 30;  // seconds

  Command(Connection& connection, const std::string& text, int timeoutSeconds = kDefaultTimeout);

  // Parameters are $1, $2 ... in the text; nullopt is NULL.
  void addParameter(const std::optional<std::string>& value) { parameters_.push_back(value); }

  // Rows touched, -1 for a statement that touches none by nature.
  int executeNonQuery();
  // The first column of the first row; none for no row or NULL.
  std::optional<std::string> executeScalar();
  Reader executeReader();

  const std::string& text() const { return text_; }
  Connection& connection() { return connection_; }
  // Whether the last execution ran inside a transaction the session had open.
  bool inTransaction() const { return inTransaction_; }

 private:
  PGresult* execute();

  Connection& connection_;
  std::string text_;
  int timeout_;
  std::vector<std::optional<std::string>> parameters_;
  bool inTransaction_ = false;
};

// `password` as the server keeps it (a SCRAM-SHA-256 verifier), quoted as
// a literal for `connection`'s session, so that the clear text never
// reaches the server or its log. Empty where libpq fails (for want of
// memory: PQerrorMessage says so).
std::string passwordLiteral(Connection& connection, const std::string& password);

}  // namespace Sql
