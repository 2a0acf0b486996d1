#include "installer/sql_client.h"

#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>

#include "foundation/printable_text.h"
#include "installer/database_instance.h"
#include "installer/db_config_dynamic.h"
#include "installer/loggable.h"
#include "installer/sql_lexer.h"
#include "installer/sql_scrubber.h"
#include "platform/wipe_secret.h"

namespace Sql {

// What an answer is awaited for, as a log line or a time-out names it.
struct PendingAnswer {
  const std::string& statement;
  std::string place;  // where it stands in its text; "" for a text sent whole
  int timeoutSeconds;
  std::size_t left;  // the statements of a text sent whole not answered yet
  // Whether the server may have committed it by now without a further word
  // from us: once given up on, its outcome is unknown.
  bool mayHaveCommitted;
  TextEncoding encoding = TextEncoding();  // the session's, as it reads the statement
};

namespace {

constexpr const char* kMasterCatalog = "master";
constexpr const char* kMasterDatabase = "postgres";
constexpr int kServerClass = 20;     // the connection or the server failed
constexpr int kStatementClass = 16;  // what the statement asked for failed
// The SQLSTATE of a statement the server did not answer in time ("Timeout
// expired", as ODBC drivers report it).
constexpr const char* kClientTimeout = "HYT00";
// "current transaction is aborted, commands ignored until end of transaction block"
constexpr const char* kInFailedTransaction = "25P02";
// "transaction resolution unknown": the connection ended while a COMMIT's answer was awaited.
constexpr const char* kUnknownOutcome = "08007";
// "feature not supported", and why a COPY from the client is ended.
constexpr const char* kNotSupported = "0A000";
constexpr const char* kNoCopyIn = "COPY from the client is not supported";
// "syntax error": a text that holds no statement, which the server answers
// with no SQLSTATE at all.
constexpr const char* kSyntaxError = "42601";
// Seconds the server's postmaster may take over a cancel request.
constexpr int kCancelBound = 5;
// The most of a statement's text a time-out error shows: a batch may be long.
constexpr std::size_t kShownStatement = 200;
// The engine's log would keep a failing statement whole, and the values its
// messages quote: a session of ours logs none of that where its role may say
// so, or through kQuietFunction where the database offers it.
constexpr const char* kQuietSettings[][2] = {
    {"log_min_error_statement", "panic"}, {"log_min_messages", "fatal"},     {"log_statement", "none"},
    {"log_min_duration_statement", "-1"}, {"log_min_duration_sample", "-1"}, {"log_transaction_sample_rate", "0"},
};
// The administrative role's function through which the database's owner
// quiets its own session (see quietLogDefinition), and its schema.
constexpr const char* kQuietSchema = "corvell_session";
constexpr const char* kQuietFunction = "corvell_session.quiet_log()";
using Clock = std::chrono::steady_clock;

std::atomic<long long> g_boundSecond{1000};  // milliseconds

// `seconds` of the client's own from now; one past any wait is no bound.
Clock::time_point after(long long seconds) {
  constexpr long long kLongest = 100LL * 365 * 24 * 3600 * 1000;  // milliseconds
  const long long second = g_boundSecond.load();
  if (seconds > kLongest / std::max(second, 1LL)) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(seconds * second);
}

// Waits for `events` on the connection's socket until `until`: false when
// `until` came first. A failed poll counts as ready, for libpq to report.
bool socketReady(PGconn* conn, short events, Clock::time_point until) {
  pollfd ready = {PQsocket(conn), events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    const int rc = ::poll(&ready, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
  }
}

// A wait for an answer: the time-outs it may take, then the grace.
struct AnswerBound {
  Clock::time_point graceFrom = Clock::time_point::max();
  Clock::time_point until = Clock::time_point::max();
  bool told = false;  // whether its passing into the grace was logged
};

AnswerBound boundFor(const PendingAnswer& pending) {
  AnswerBound bound;
  if (pending.timeoutSeconds <= 0) return bound;
  const long long seconds = static_cast<long long>(pending.left) * pending.timeoutSeconds;
  bound.graceFrom = after(seconds);
  bound.until = after(seconds + kAnswerGrace);
  return bound;
}

std::string timeOutOf(const PendingAnswer& pending) {
  const std::string each =
      pending.left > 1 ? " for each of the " + std::to_string(pending.left) + " statements left" : "";
  return "the statement's time-out of " + std::to_string(pending.timeoutSeconds) + " seconds" + each;
}

// The statement quoted, its secrets masked before it is cut, and its place.
std::string named(const PendingAnswer& pending) {
  std::string shown = VaultUtilities::printableText(shownStatement(pending.statement, pending.encoding));
  if (shown.size() > kShownStatement) shown = shown.substr(0, kShownStatement) + "...";
  return "'" + shown + "'" + pending.place;
}

// A failure the client reports itself.
ErrorRecord ownRecord(int errorClass, const char* sqlState, const std::string& server, const std::string& message) {
  ErrorRecord record;
  record.errorClass = errorClass;
  record.number = sqlState;
  record.state = 0;
  record.server = server;
  record.message = message;
  return record;
}

// Waits for `events` on the connection's socket within `bound`: false once
// its grace is over. The wait's passing into the grace is logged, once.
bool awaitServer(PGconn* conn, short events, AnswerBound& bound, const PendingAnswer& pending) {
  for (;;) {
    if (!bound.told && Clock::now() >= bound.graceFrom) {
      bound.told = true;
      try {
        Corvell::logger().printLog("The server has not answered within " + timeOutOf(pending) + "; it is given " +
                                   std::to_string(kAnswerGrace) + " seconds more: " + named(pending));
      } catch (...) {
        // A log that cannot be written does not end the wait.
      }
    }
    if (socketReady(conn, events, bound.told ? bound.until : bound.graceFrom)) return true;
    if (bound.told) return false;
  }
}

// Asks the server to cancel what `conn` runs. The request goes to the
// server's postmaster, which the account may stop as well, and PQcancel
// waits for its answer without a bound: it is made by a child of ours
// (PQcancel is safe in one), which is killed past kCancelBound.
void cancelWithin(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) return;
  const pid_t child = ::fork();
  if (child == 0) {
    char reason[256];
    PQcancel(cancel, reason, sizeof reason);
    ::_exit(0);
  }
  PQfreeCancel(cancel);
  if (child < 0) return;
  const Clock::time_point until = after(kCancelBound);
  while (::waitpid(child, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool equalNoCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string field(const PGresult* result, int code) {
  const char* value = result ? PQresultErrorField(result, code) : nullptr;
  return value ? value : "";
}

// The function an error was raised in: the innermost line of its context,
// "PL/pgSQL function name(args) line 3 at RAISE" or "SQL function \"name\" ...".
std::string procedureOf(const std::string& context) {
  const std::string line = context.substr(0, context.find('\n'));
  const auto function = line.find("function ");
  if (function == std::string::npos) return "";
  std::string name = line.substr(function + 9);
  if (!name.empty() && name[0] == '"') return name.substr(1, name.find('"', 1) - 1);
  return name.substr(0, name.find_first_of("( "));
}

// An error the client library reports without the server: its message
// lines, the first the error, the others nested.
Error clientError(const std::string& text, const std::string& server, const char* sqlState,
                  const std::string& where = "") {
  std::vector<ErrorRecord> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(start, end - start));
    if (!line.empty()) records.push_back(ownRecord(kServerClass, sqlState, server, line));
    start = end + 1;
  }
  if (records.empty()) return clientError("the connection to the server failed", server, sqlState, where);
  return Error(records, where);
}

// The failure `result` reports, its texts scrubbed. For a private text only
// the SQLSTATE and the primary message are kept (no DETAIL, which quotes
// values: "Key (password)=(...) already exists."), and that without the
// text it may quote ("syntax error at or near ..."). A constraint's DETAIL
// quotes a row: one in which no row is found in a shape known here (in
// another language) is dropped.
Error resultError(const PGresult* result, PGconn* conn, const std::string& server, const std::string& where,
                  const Scrubber* scrub, const std::string& committed = "") {
  if (result && PQresultStatus(result) == PGRES_EMPTY_QUERY) {
    return Error({ownRecord(kStatementClass, kSyntaxError, server,
                            "The text holds no statement: only blanks, comments or semicolons")},
                 where);
  }
  const std::string sqlState = field(result, PG_DIAG_SQLSTATE);
  if (sqlState.empty()) {
    const bool lost = !conn || PQstatus(conn) != CONNECTION_OK;
    return clientError(result ? PQresultErrorMessage(result) : PQerrorMessage(conn), server, lost ? "08006" : "08000",
                       where);
  }
  std::string severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity.empty()) severity = field(result, PG_DIAG_SEVERITY);
  ErrorRecord record;
  record.errorClass = errorClassOf(sqlState, severity);
  record.number = sqlState;
  record.server = server;
  record.procedure = scrubbed(scrub, procedureOf(field(result, PG_DIAG_CONTEXT)));
  // Scrubbed before it is cut: a cut may split a value.
  record.message = scrubbed(scrub, field(result, PG_DIAG_MESSAGE_PRIMARY));
  const bool privateText = scrub && scrub->privateText;
  if (privateText) record.message = record.message.substr(0, record.message.find(" at or near "));
  if (sqlState == "40P01") record.message += " (this session was chosen as the deadlock victim)";
  std::vector<ErrorRecord> records{record};
  const std::string detail = field(result, PG_DIAG_MESSAGE_DETAIL);
  const bool unknownRow = sqlState.compare(0, 2, "23") == 0 && withoutRowValues(detail) == detail;
  if (!detail.empty() && !privateText && !unknownRow) {
    record.message = scrubbed(scrub, detail);
    records.push_back(record);
  }
  return Error(records, where, false, committed);
}

// Server notices (RAISE NOTICE, warnings) belong in the installation log,
// scrubbed as the failures of the run they came in are.
void logNotice(void* connection, const PGresult* notice) {
  try {
    const Scrubber* scrub = static_cast<const Connection*>(connection)->scrubber();
    Corvell::logger().printLog(VaultUtilities::printableText(scrubbed(scrub, field(notice, PG_DIAG_MESSAGE_PRIMARY))));
  } catch (...) {
    // Called from the client library: nothing may pass through it.
  }
}

// `result` when it reports no failure; raises its failure, naming `where`.
PGresult* checked(PGresult* result, PGconn* conn, const std::string& server, const std::string& where = "",
                  const Scrubber* scrub = nullptr, const std::string& committed = "") {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  Error error = resultError(result, conn, server, where, scrub, committed);
  PQclear(result);
  throw error;
}

bool answeredWell(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Whether the session reads a plain '...' as a standard string, as the
// server reports its standard_conforming_strings (each change included).
bool readsStandardStrings(PGconn* conn) {
  const char* strings = PQparameterStatus(conn, "standard_conforming_strings");
  return strings && std::strcmp(strings, "on") == 0;
}

// The session's client encoding, as the server reports it (each change included).
TextEncoding encodingOf(PGconn* conn) {
  return TextEncoding(conn ? PQparameterStatus(conn, "client_encoding") : nullptr);
}

// What a failure says of the part of a text that may stand committed: the
// statement at `at` of `lexed` (see committingStatement) and what it did.
std::string committedPart(const Lexed& lexed, std::size_t at, const TextEncoding& encoding) {
  const std::string& word = lexed.firstWords[at];
  const std::string place =
      lexed.certain && lexed.statements.size() > 1
          ? " (statement " + std::to_string(at + 1) + " of the text's " + std::to_string(lexed.statements.size()) + ")"
          : "";
  const std::string shown = named(PendingAnswer{lexed.statements[at], place, 0, 1, false, encoding});
  if (word == "call" || word == "do") {
    return "part of the text may stand committed: " + shown + " ran outside a transaction block, where it may commit";
  }
  if (!lexed.certain)
    return "part of the text may stand committed: " + shown + " may have committed what ran before it";
  return "part of the text stands committed: " + shown + " committed what ran before it";
}

}  // namespace

Error::Error(const std::vector<ErrorRecord>& records, const std::string& where, bool outcomeUnknown,
             const std::string& committed)
    : std::runtime_error((where.empty() ? records.front().message : records.front().message + ": " + where) +
                         (committed.empty() ? "" : "; " + committed)),
      records_(records),
      outcomeUnknown_(outcomeUnknown),
      committed_(committed) {}

std::vector<ErrorRecord> Error::nested() const {
  return std::vector<ErrorRecord>(records_.begin() + 1, records_.end());
}

bool Error::timedOut() const { return record().state == 0 && record().number == kClientTimeout; }

std::chrono::milliseconds setBoundSecond(std::chrono::milliseconds length) {
  return std::chrono::milliseconds(g_boundSecond.exchange(length.count()));
}

int errorClassOf(const std::string& sqlState, const std::string& severity) {
  if (severity == "FATAL") return 20;
  if (severity == "PANIC") return 22;
  static const struct {
    const char* prefix;
    int errorClass;
  } kClasses[] = {{"53", 17}, {"58", 18}, {"57P", 19}, {"08", 20}, {"XX", 21}};
  for (const auto& entry : kClasses) {
    if (sqlState.compare(0, std::char_traits<char>::length(entry.prefix), entry.prefix) == 0) return entry.errorClass;
  }
  return 16;
}

std::string connectionStringValue(const std::string& value) {
  if (value.find_first_of(";'\"=") == std::string::npos && trimmed(value) == value) return value;
  std::string quoted = "\"";
  for (char c : value) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

std::string passwordLiteral(Connection& connection, const std::string& password) {
  // The role's name salts only MD5, which is not asked for.
  std::unique_ptr<char, decltype(&PQfreemem)> hashed(
      PQencryptPasswordConn(connection.native(), password.c_str(), "", "scram-sha-256"), PQfreemem);
  if (!hashed) return std::string();
  std::unique_ptr<char, decltype(&PQfreemem)> literal(
      PQescapeLiteral(connection.native(), hashed.get(), std::strlen(hashed.get())), PQfreemem);
  return literal ? std::string(literal.get()) : std::string();
}

std::vector<std::pair<std::string, std::string>> parseConnectionString(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t equals = text.find('=', at);
    const std::size_t semicolon = text.find(';', at);
    if (equals == std::string::npos || (semicolon != std::string::npos && semicolon < equals)) {
      if (semicolon == std::string::npos) break;
      at = semicolon + 1;  // a part without "=" says nothing
      continue;
    }
    std::string key = trimmed(text.substr(at, equals - at));
    boost::algorithm::to_lower(key);
    std::size_t v = equals + 1;
    while (v < text.size() && text[v] == ' ') ++v;
    std::string value;
    if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
      // Quoted: a doubled quote stands for one.
      const char quote = text[v++];
      while (v < text.size()) {
        if (text[v] == quote) {
          if (v + 1 < text.size() && text[v + 1] == quote) {
            value += quote;
            v += 2;
            continue;
          }
          ++v;
          break;
        }
        value += text[v++];
      }
      const std::size_t end = text.find(';', v);
      at = end == std::string::npos ? text.size() : end + 1;
    } else {
      const std::size_t end = text.find(';', v);
      value = trimmed(text.substr(v, end == std::string::npos ? std::string::npos : end - v));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    if (!key.empty()) pairs.emplace_back(key, value);
  }
  return pairs;
}

namespace {

// The quiet-log query. Every name is qualified: the database's owner may set
// the search_path of its database, and make functions of the names the
// query calls in a schema of its own, which an exact match of their
// arguments would prefer to pg_catalog's.
// `condition` narrows what is set further. At an `opening` the answer also
// says whether the database offers kQuietFunction to the role, read from
// the catalogs (a name looked up in a schema the role may not use would
// fail the query), and which role owns the database.
std::string quietLogQuery(const std::string& condition = "", bool opening = true) {
  std::string values;
  for (const auto& setting : kQuietSettings) {
    values += std::string(values.empty() ? "" : ", ") + "('" + setting[0] + "', '" + setting[1] + "')";
  }
  // By the catalogs' caches, not a join over pg_proc: a new session plans
  // that in milliseconds. The function is looked up only in a schema the
  // role may use, where the look-up cannot fail.
  const std::string offered =
      std::string(
          ", EXISTS (SELECT FROM (SELECT CASE WHEN pg_catalog.has_schema_privilege(s, 'USAGE') THEN "
          "pg_catalog.to_regprocedure('") +
      kQuietFunction + "') END AS f FROM pg_catalog.to_regnamespace('" + kQuietSchema +
      "') AS s) AS found WHERE f IS NOT NULL AND pg_catalog.has_function_privilege(f, 'EXECUTE'))";
  const std::string owner =
      ", (SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database WHERE datname "
      "OPERATOR(pg_catalog.=) pg_catalog.current_database())";
  return std::string("SELECT pg_catalog.count(pg_catalog.set_config(name, setting, false))") +
         (opening ? offered + owner : "") + " FROM (VALUES " + values +
         ") AS quiet(name, setting) WHERE pg_catalog.has_parameter_privilege(name, 'SET')" + condition;
}

}  // namespace

std::vector<std::string> quietLogSettings() {
  std::vector<std::string> names;
  for (const auto& setting : kQuietSettings) names.push_back(setting[0]);
  return names;
}

std::string quietLogSchema() { return kQuietSchema; }

std::vector<std::string> quietLogDefinition(const std::string& quotedOwner) {
  // Its body names everything in pg_catalog, and the function's own
  // search_path holds nothing the owner may make. It sets nothing for a
  // session that logged in as another role (one that ran the owner's code).
  const std::string loggedInAsOwner =
      " AND session_user OPERATOR(pg_catalog.=) (SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database "
      "WHERE datname OPERATOR(pg_catalog.=) pg_catalog.current_database())";
  return {
      std::string("REVOKE ALL ON SCHEMA ") + kQuietSchema + " FROM PUBLIC",
      std::string("GRANT USAGE ON SCHEMA ") + kQuietSchema + " TO " + quotedOwner,
      std::string("CREATE OR REPLACE FUNCTION ") + kQuietFunction +
          " RETURNS bigint LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $quiet$ " +
          quietLogQuery(loggedInAsOwner, false) + " $quiet$",
      std::string("REVOKE ALL ON FUNCTION ") + kQuietFunction + " FROM PUBLIC",
      std::string("GRANT EXECUTE ON FUNCTION ") + kQuietFunction + " TO " + quotedOwner,
  };
}

std::string databaseOwner(const std::string& dataSource, const std::string& database, int connectTimeoutSeconds) {
  Connection master("Data Source=" + connectionStringValue(dataSource) + ";Integrated Security=SSPI;Initial Catalog=" +
                    kMasterCatalog + ";Connect Timeout=" + std::to_string(connectTimeoutSeconds) + ";");
  master.pinnedPath_ = true;
  master.open();
  PGresult* found = master.openingQuery(
      "SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database WHERE datname OPERATOR(pg_catalog.=) $1",
      {database});
  const std::string owner = PQntuples(found) == 1 ? PQgetvalue(found, 0, 0) : "";
  PQclear(found);
  // As the server refuses a connect to a database that is not there.
  if (owner.empty()) {
    throw Error({ownRecord(kServerClass, "3D000", dataSource,
                           "database \"" + VaultUtilities::printableText(database) + "\" does not exist")});
  }
  return owner;
}

Connection::Connection(const std::string& connectionString) : text_(connectionString) {
  for (const auto& pair : parseConnectionString(connectionString)) {
    const std::string& key = pair.first;
    const std::string& value = pair.second;
    if (key == "data source" || key == "server" || key == "address" || key == "network address") {
      dataSource_ = value;
    } else if (key == "initial catalog" || key == "database") {
      catalog_ = value;
    } else if (key == "integrated security" || key == "trusted_connection") {
      integrated_ = equalNoCase(value, "sspi") || equalNoCase(value, "true") || equalNoCase(value, "yes");
    } else if (key == "user id" || key == "uid") {
      user_ = value;
    } else if (key == "password" || key == "pwd") {
      password_ = value;
    } else if (key == "connect timeout" || key == "connection timeout") {
      connectTimeout_ = std::atoi(value.c_str());
    }
  }
}

Connection::~Connection() {
  close();
  platform::wipe_secret(password_);
}

void Connection::open() {
  // An owner kept from an earlier session may have handed the database on,
  // or the database may have been made again: then it is looked up again,
  // once.
  const bool known = !owner_.empty();
  if (openSession() || (known && openSession())) return;
  throw clientError("The session was not opened: the database \"" + VaultUtilities::printableText(catalog_) +
                        "\" changed hands while its owner's session was opened",
                    dataSource_, "08001");
}

bool Connection::openSession() {
  close();
  const std::string instance = Corvell::instanceOfDataSource(dataSource_);
  const std::optional<Corvell::DatabaseInstanceRecord> record =
      instance.empty() ? std::nullopt : Corvell::findDatabaseInstance(instance);
  if (!record) {
    throw clientError("A network-related error occurred while establishing a connection to '" + dataSource_ +
                          "': the server was not found or was not accessible (no such database instance here)",
                      dataSource_, "08001");
  }
  const bool master = catalog_.empty() || equalNoCase(catalog_, kMasterCatalog);
  const std::string database = master ? kMasterDatabase : catalog_;
  // The owner logs in itself: a superuser's session that took the owner's
  // role would run the owner's code with a superuser's rights wherever that
  // code resets the role, and its own queries would read the database's
  // settings, which are the owner's.
  const bool asOwner = !master && (integrated_ || user_.empty());
  if (asOwner && owner_.empty()) owner_ = databaseOwner(dataSource_, database, connectTimeout_);
  const std::string user = asOwner ? owner_ : integrated_ || user_.empty() ? record->administrativeRole : user_;
  std::string password = asOwner ? Corvell::vaultDatabasePassword(user) : integrated_ ? "" : password_;
  const std::string port = std::to_string(record->port);
  const std::string connectTimeout = std::to_string(connectTimeout_ > 0 ? connectTimeout_ : 0);
  std::string options = "-c statement_timeout=" + std::to_string(Command::kDefaultTimeout * 1000);
  if (pinnedPath_) options += " -c search_path=pg_catalog,pg_temp";
  // Each value a keyword of its own: nothing in a name is read as a setting.
  std::vector<const char*> keywords = {"host", "port", "dbname", "connect_timeout", "application_name", "options"};
  std::vector<const char*> values = {record->socketDirectory.c_str(), port.c_str(), database.c_str(),
                                     connectTimeout.c_str(),          "Corvell",    options.c_str()};
  // The client encoding asked for here outranks the database's, the role's
  // and PGCLIENTENCODING: texts are read in UTF8, where no byte of a
  // character past ASCII reads as a quote or a backslash.
  keywords.push_back("client_encoding");
  values.push_back("UTF8");
  if (!user.empty()) {
    keywords.push_back("user");
    values.push_back(user.c_str());
  }
  if (!password.empty()) {
    keywords.push_back("password");
    values.push_back(password.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 0);
  platform::wipe_secret(password);
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    const std::string reason = conn_ ? PQerrorMessage(conn_) : "out of memory";
    close();
    if (asOwner) owner_.clear();  // the database may have changed hands: looked up again next time
    throw clientError(reason, dataSource_, "08001");
  }
  sessionTimeout_ = Command::kDefaultTimeout;
  PQsetNoticeReceiver(conn_, logNotice, this);
  PGresult* quiet = openingQuery(quietLogQuery(), {});
  int set = std::atoi(PQgetvalue(quiet, 0, 0));
  const bool offered = std::strcmp(PQgetvalue(quiet, 0, 1), "t") == 0;
  const bool owns = user == PQgetvalue(quiet, 0, 2);
  PQclear(quiet);
  if (asOwner && !owns) {
    close();
    owner_.clear();
    return false;
  }
  constexpr int kAll = static_cast<int>(std::size(kQuietSettings));
  if (set < kAll && offered) {
    quiet = openingQuery(std::string("SELECT ") + kQuietFunction, {});
    set = std::atoi(PQgetvalue(quiet, 0, 0));
    PQclear(quiet);
  }
  if (set < kAll) {
    Corvell::logger().printLog("The server's log may keep this session's failing statements whole: role '" +
                               VaultUtilities::printableText(user) + "' may not turn its statement logging off");
  }
  return true;
}

PGresult* Connection::openingQuery(const std::string& query, const std::vector<std::optional<std::string>>& values,
                                   const char* during, int timeoutSeconds) {
  const PendingAnswer pending{query, "", timeoutSeconds > 0 ? timeoutSeconds : Command::kDefaultTimeout, 1, false};
  AnswerBound bound = boundFor(pending);
  std::vector<const char*> parameters;
  for (const auto& value : values) parameters.push_back(value ? value->c_str() : nullptr);
  using Held = std::unique_ptr<PGresult, decltype(&PQclear)>;
  Held result(nullptr, PQclear);
  // Without blocking, so that a server that reads nothing cannot hold the send either.
  bool linked =
      PQsetnonblocking(conn_, 1) == 0 && PQsendQueryParams(conn_, query.c_str(), static_cast<int>(parameters.size()),
                                                           nullptr, parameters.data(), nullptr, nullptr, 0) == 1;
  bool answered = true;  // false once the bound passed
  int left = linked ? PQflush(conn_) : -1;
  linked = left >= 0;
  while (linked && left > 0) {
    answered = awaitServer(conn_, POLLIN | POLLOUT, bound, pending);
    linked = answered && PQconsumeInput(conn_) == 1 && (left = PQflush(conn_)) >= 0;
  }
  // Every result until the last, so that a link lost after the answer is seen.
  while (linked) {
    while (linked && PQisBusy(conn_)) {
      answered = awaitServer(conn_, POLLIN, bound, pending);
      linked = answered && PQconsumeInput(conn_) == 1;
    }
    if (!linked) break;
    Held next(PQgetResult(conn_), PQclear);
    if (!next) break;
    if (!result) result = std::move(next);
  }
  linked = linked && PQstatus(conn_) == CONNECTION_OK;
  if (linked) {
    PQsetnonblocking(conn_, 0);
    try {
      return checked(result.release(), conn_, dataSource_);
    } catch (...) {
      if (!during) close();  // a session left half opened would run a text
      throw;
    }
  }
  // A server that answers nothing for so long would hold each run as long
  // again: given up on as a statement is, though nothing of a text went out.
  if (!answered) giveUp(pending);
  // Whatever the server did changed only this session, which ends here.
  std::string reason = trimmed(PQerrorMessage(conn_));
  if (reason.empty()) reason = "the connection ended";
  close();
  throw clientError(std::string("The connection to the server failed ") +
                        (during ? during : "while the session was opened") + ": " + reason,
                    dataSource_, "08001");
}

void Connection::close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  sessionTimeout_ = -1;
}

bool Connection::isOpen() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

bool Connection::inTransaction() const {
  if (!conn_) return false;
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

void Connection::useTimeout(int seconds) {
  if (seconds == sessionTimeout_) return;
  // It changes only the session, and no text went out yet: a link lost here
  // fails as an opening does, and may be tried again.
  PQclear(openingQuery("SELECT pg_catalog.set_config('statement_timeout', $1, false)", {std::to_string(seconds * 1000)},
                       "while the session's statement time-out was set, before the text went out", seconds));
  sessionTimeout_ = seconds;
}

PGresult* Connection::run(const std::string& text, const std::vector<std::optional<std::string>>* parameters,
                          int timeoutSeconds) {
  failedAt_.clear();
  committed_.clear();
  scrubber_ = std::make_shared<const Scrubber>(
      text, parameters, !mayHideQuotes(conn_ ? PQparameterStatus(conn_, "client_encoding") : nullptr));
  if (!parameters && conn_) {
    // Sent one by one, each statement is read once those before it ran: only
    // a text that reads alike whatever they set goes so. One that holds a
    // parameter goes whole, which the server refuses in its own words.
    const Lexed lexed = lex(text);
    if (splitsCertainly(text, lexed) && lexed.statements.size() > 1 && !lexed.readBySettings && !lexed.parameters &&
        splitsAsTheServer()) {
      return runEach(text, lexed.statements, timeoutSeconds);
    }
  }
  return runWhole(text, parameters, timeoutSeconds);
}

bool Connection::splitsAsTheServer() const {
  if (!readsStandardStrings(conn_) || mayHideQuotes(PQparameterStatus(conn_, "client_encoding"))) return false;
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_IDLE || status == PQTRANS_INTRANS;
}

PGresult* Connection::runWhole(const std::string& text, const std::vector<std::optional<std::string>>* parameters,
                               int timeoutSeconds) {
  // The server bounds each statement of a batch on its own, but holds their
  // answers until the last has run (or a notice goes out): the bound left
  // is one time-out for each statement not answered yet, and the grace,
  // from the first byte sent, then from each answer received. The server
  // reads the whole text before it runs any of it, with the session's
  // settings of then. Every session asks for UTF8; one that a text of its
  // own moved to an encoding whose characters may hold ASCII bytes is read
  // in it, but no reading of it is taken for certain.
  const bool inTransaction = PQtransactionStatus(conn_) != PQTRANS_IDLE;
  const TextEncoding encoding = encodingOf(conn_);
  Lexed lexed = lex(text, !readsStandardStrings(conn_), encoding);
  lexed.certain = lexed.certain && !encoding.asciiTrailBytes();
  const std::size_t statements = parameters ? 1 : lexed.separators + 1;
  const TransactionEffect effect = effectOf(lexed, inTransaction);
  bool sentAll = false;      // a text the server has not had whole it cannot run
  std::size_t answered = 0;  // its statements that ran, or failed
  const auto pending = [&] {
    return PendingAnswer{text,
                         "",
                         timeoutSeconds,
                         std::max<std::size_t>(statements - std::min(answered, statements), 1),
                         sentAll && effect.mayCommit,
                         encoding};
  };
  AnswerBound bound = boundFor(pending());
  // Sent without blocking, so that a server that reads nothing cannot hold the send either.
  if (PQsetnonblocking(conn_, 1) != 0) return nullptr;
  int sent;
  if (parameters) {
    std::vector<const char*> values;
    for (const auto& parameter : *parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  } else {
    sent = PQsendQuery(conn_, text.c_str());  // may hold several statements
  }
  if (!sent) {
    PQsetnonblocking(conn_, 0);
    return nullptr;  // PQerrorMessage says why
  }
  // What is queued goes out; false where the connection failed, which is
  // not waited on then: PQgetResult says why at once.
  const auto sendQueued = [&] {
    int left = 0;
    while ((left = PQflush(conn_)) > 0) {
      if (!awaitServer(conn_, POLLIN | POLLOUT, bound, pending())) giveUp(pending());
      if (!PQconsumeInput(conn_)) return false;
    }
    return left == 0;
  };
  bool failed = !sendQueued();
  sentAll = !failed;
  // As PQexec: the last result, which after a failure is the failure.
  using Held = std::unique_ptr<PGresult, decltype(&PQclear)>;
  Held failure(nullptr, PQclear);  // the last result when it reports a failure
  Held well(nullptr, PQclear);     // the last that reports none
  std::size_t tagged = 0;          // statements that ran, each ended by its command tag
  bool refused = false;            // whether the server failed one, which ends its run of the text
  bool copyEnded = false;          // a COPY from the client, which nothing here can feed
  for (;;) {
    while (!failed && PQisBusy(conn_)) {
      if (!awaitServer(conn_, POLLIN, bound, pending())) giveUp(pending());
      failed = !PQconsumeInput(conn_);
    }
    Held result(PQgetResult(conn_), PQclear);
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COPY_IN) {  // ended as failed, which fails the text as the server runs it
      copyEnded = true;
      int queued = 0;
      while (!failed && (queued = PQputCopyEnd(conn_, kNoCopyIn)) == 0) {
        if (!awaitServer(conn_, POLLOUT, bound, pending())) giveUp(pending());
      }
      failed = failed || queued < 0 || !sendQueued();
      continue;
    }
    if (status == PGRES_COPY_OUT) {  // its rows are dropped, as a non-query drops a SELECT's
      for (int got = 0; !failed && got >= 0;) {
        char* row = nullptr;
        got = PQgetCopyData(conn_, &row, 1);
        PQfreemem(row);
        if (got == 0) {
          if (!awaitServer(conn_, POLLIN, bound, pending())) giveUp(pending());
          failed = !PQconsumeInput(conn_);
        }
      }
      continue;
    }
    if (answeredWell(result.get())) {
      // A rule's actions give results of their own, with no tag: they end no statement.
      if (!refused) {
        if (*PQcmdStatus(result.get()) != '\0') ++tagged;
        well = std::move(result);
        failure.reset();
      }
    } else if (!refused) {  // the server's words before the connection's that follow them
      refused = !field(result.get(), PG_DIAG_SQLSTATE).empty();
      failure = std::move(result);
    }
    answered = tagged + (refused ? 1 : 0);
    bound = boundFor(pending());
    if (status == PGRES_COPY_BOTH || PQstatus(conn_) == CONNECTION_BAD) break;
  }
  PQsetnonblocking(conn_, 0);
  // Where the server stopped: at the statement it failed, or at the one
  // whose answer the link's end cut off.
  const std::optional<std::size_t> committing = committingStatement(lexed, inTransaction, tagged);
  const std::string committed = committing ? committedPart(lexed, *committing, encoding) : "";
  // An ERROR ends the server's run of the text, whatever becomes of the
  // link then: nothing commits past it.
  const bool stopped = refused && field(failure.get(), PG_DIAG_SEVERITY_NONLOCALIZED) == "ERROR";
  if (sentAll && PQstatus(conn_) == CONNECTION_BAD && !stopped) {
    // Every statement answered, none failed, and no transaction left open:
    // the server committed it before its last answer.
    if (!refused && !copyEnded && lexed.certain && !effect.mayLeaveOpen && tagged > 0 &&
        tagged >= lexed.statements.size()) {
      close();
      return well.release();
    }
    // Its outcome is unknown; what it says besides is a COMMIT that answered.
    const bool answeredCommit = lexed.certain && committing && *committing < tagged;
    if (effect.mayCommit)
      endedUnknown(pending(), (failure ? failure : well).release(), answeredCommit ? committed : "");
  }
  if (copyEnded && isOpen()) {
    throw Error({ownRecord(kStatementClass, kNotSupported, dataSource_,
                           "COPY from the client is not supported: the copy was ended, failing the text " +
                               named(PendingAnswer{text, "", timeoutSeconds, 1, false, encoding}))},
                "", false, committed);
  }
  if (refused) committed_ = committed;
  return (failure ? failure : well).release();
}

PGresult* Connection::runEach(const std::string& text, const std::vector<std::string>& statements, int timeoutSeconds) {
  // One pipeline: the statements go out at once, each followed by a request
  // that its answer go out as it ends, so that each is waited for on its
  // own, from its sending or from the answer of the one before it. A text
  // is one transaction: its own, or the one the session has open already.
  // Its COMMIT goes out once every statement has answered, so that a text
  // cut before then is never committed, whatever the server does later;
  // one cut while its COMMIT's answer is awaited may have been, and one
  // whose COMMIT answered is, whatever becomes of the connection then.
  static const std::string kBegin = "BEGIN";
  static const std::string kCommit = "COMMIT";
  const bool own = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  const std::size_t first = own ? 1 : 0;  // the first statement's place among the queries
  bool sent = PQsetnonblocking(conn_, 1) == 0 && PQenterPipelineMode(conn_) == 1 &&
              (!own || PQsendQueryParams(conn_, kBegin.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1);
  for (const std::string& statement : statements) {
    // BEGIN's answer goes out with the first statement's.
    sent = sent && PQsendQueryParams(conn_, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
           PQsendFlushRequest(conn_) == 1;
  }
  if (!sent) {
    // In the connection's words; closed, nothing of the text is kept.
    PGresult* failure = PQmakeEmptyPGresult(conn_, PGRES_FATAL_ERROR);
    close();
    return failure;
  }
  std::size_t queued = first + statements.size();
  std::size_t ended = 0;        // queries whose answers are all in
  bool ending = false;          // whether the pipeline's end (and the COMMIT) went out
  PGresult* last = nullptr;     // the last statement's answer
  PGresult* failure = nullptr;  // the first failure; the server skips the rest
  std::size_t failedAt = 0;     // the query that failed, among the queued ones
  const std::string count = std::to_string(statements.size());
  const PendingAnswer commit{kCommit, " (ending the text's " + count + " statements)", timeoutSeconds, 1, true};
  bool committed = false;      // whether the COMMIT answered
  bool endedAtCommit = false;  // whether a failure that may have ended the session answered it
  const auto pending = [&] {
    const std::size_t at = std::max(ended, first) - first;
    if (at >= statements.size() && own && !failure) return commit;
    const std::size_t shown = std::min(at, statements.size() - 1);
    return PendingAnswer{statements[shown],
                         " (statement " + std::to_string(shown + 1) + " of the text's " + count + ")", timeoutSeconds,
                         1, false};
  };
  AnswerBound bound = boundFor(pending());
  bool synced = false;
  bool broken = false;
  while (!synced && !broken) {
    if (!ending && ended == queued) {  // every statement answered, or skipped after a failure
      ending = true;
      if (own && !failure) {
        broken = PQsendQueryParams(conn_, kCommit.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1;
        ++queued;
      }
      broken = broken || PQpipelineSync(conn_) != 1;
      bound = boundFor(pending());
      continue;
    }
    const int flushed = PQflush(conn_);
    if (flushed < 0) break;
    if (!PQisBusy(conn_)) {
      PGresult* result = PQgetResult(conn_);
      if (!result) {  // a query's answers are all in: the next one runs from now
        broken = ++ended > queued;
        bound = boundFor(pending());
        continue;
      }
      const ExecStatusType status = PQresultStatus(result);
      const bool atCommit = pending().mayHaveCommitted;
      if (status == PGRES_PIPELINE_SYNC) {
        synced = true;
      } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        committed = committed || atCommit;
        if (ended >= first && ended - first < statements.size()) std::swap(last, result);
      } else if (status != PGRES_PIPELINE_ABORTED && !failure) {
        // A COMMIT the server refused is not committed; one whose session ended may be.
        endedAtCommit = atCommit && field(result, PG_DIAG_SEVERITY_NONLOCALIZED) != "ERROR";
        failedAt_ = named(pending());  // before `failure` is set, which names the COMMIT too
        failedAt = ended;
        std::swap(failure, result);
      }
      PQclear(result);
      broken = PQstatus(conn_) == CONNECTION_BAD;
      continue;
    }
    if (!awaitServer(conn_, flushed > 0 ? POLLIN | POLLOUT : POLLIN, bound, pending())) {
      PQclear(last);
      PQclear(failure);
      giveUp(pending());
    }
    broken = !PQconsumeInput(conn_);
  }
  if (!synced) {  // the connection failed, in its own words
    if (committed) {
      close();
      return last;
    }
    PQclear(last);
    const bool unknown = endedAtCommit || pending().mayHaveCommitted;
    if (!failure) failure = PQmakeEmptyPGresult(conn_, PGRES_FATAL_ERROR);
    if (unknown) endedUnknown(commit, failure);
    close();
    return failure;
  }
  PQexitPipelineMode(conn_);
  PQsetnonblocking(conn_, 0);
  if (!failure) return last;
  PQclear(last);
  // The server reads a text sent whole before it runs any of it, so a
  // statement after the failed one that it cannot read would have failed
  // the text first. The text is read again in the failed transaction, which
  // runs none of it: anything but "current transaction is aborted" is that
  // failure.
  if (failedAt + 1 < first + statements.size() && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    try {
      PGresult* read = runWhole(text, nullptr, timeoutSeconds);
      const std::string state = field(read, PG_DIAG_SQLSTATE);
      if (PQresultStatus(read) == PGRES_FATAL_ERROR && !state.empty() && state != kInFailedTransaction) {
        std::swap(failure, read);
        failedAt_.clear();
      }
      PQclear(read);
    } catch (const Error&) {
      // It only chooses the words of a failure the text has already.
    }
    committed_.clear();  // read in a failed transaction, which runs none of it
  }
  // The server skipped the rest: the transaction ends, as one sent whole would.
  if (own && isOpen() && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    try {
      PQclear(runWhole("ROLLBACK", nullptr, timeoutSeconds));
    } catch (...) {
      PQclear(failure);
      throw;
    }
  }
  return failure;
}

void Connection::giveUp(const PendingAnswer& pending) {
  cancelWithin(conn_);
  // Without blocking still: the goodbye is not waited for.
  close();
  const char* const outcome =
      pending.mayHaveCommitted
          ? " more; a cancel was asked and its connection closed, and whether the server committed it is unknown: "
          : " more; the statement was cancelled and its connection closed: ";
  throw Error({ownRecord(kServerClass, kClientTimeout, dataSource_,
                         "Timeout expired: the server did not answer within " + timeOutOf(pending) + " and " +
                             std::to_string(kAnswerGrace) + outcome + named(pending))},
              "", pending.mayHaveCommitted);
}

void Connection::endedUnknown(const PendingAnswer& pending, PGresult* said, const std::string& committed) {
  // How it ended, in the server's words or the connection's, after ours.
  const Error ended = resultError(said, conn_, dataSource_, "", scrubber());
  PQclear(said);
  close();
  std::vector<ErrorRecord> records = {
      ownRecord(kServerClass, kUnknownOutcome, dataSource_,
                "The connection ended while the server's answer was awaited, and whether the server committed it is "
                "unknown: " +
                    named(pending)),
      ended.record()};
  for (const ErrorRecord& nested : ended.nested()) records.push_back(nested);
  throw Error(records, "", true, committed);
}

Reader::Reader(PGresult* result) : result_(result, PQclear) {}

bool Reader::read() {
  if (row_ + 1 >= PQntuples(result_.get())) return false;
  ++row_;
  return true;
}

int Reader::fieldCount() const { return PQnfields(result_.get()); }

bool Reader::isNull(int column) const {
  if (row_ < 0 || column < 0 || column >= fieldCount()) throw std::out_of_range("no current row or no such column");
  return PQgetisnull(result_.get(), row_, column) != 0;
}

std::string Reader::getString(int column) const {
  return isNull(column) ? "" : PQgetvalue(result_.get(), row_, column);
}

Command::Command(Connection& connection, const std::string& text, int timeoutSeconds)
    : connection_(connection), text_(text), timeout_(timeoutSeconds < 0 ? 0 : timeoutSeconds) {}

PGresult* Command::execute() {
  if (!connection_.isOpen()) connection_.open();
  connection_.useTimeout(timeout_);
  inTransaction_ = connection_.inTransaction();
  PGresult* result = connection_.run(text_, parameters_.empty() ? nullptr : &parameters_, timeout_);
  return checked(result, connection_.native(), connection_.dataSource(), connection_.failedAt(), connection_.scrubber(),
                 connection_.committed());
}

int Command::executeNonQuery() {
  PGresult* result = execute();
  const char* touched = PQcmdTuples(result);
  const int rows = touched && *touched ? std::atoi(touched) : -1;
  PQclear(result);
  return rows;
}

std::optional<std::string> Command::executeScalar() {
  Reader reader(execute());
  if (!reader.read() || reader.fieldCount() == 0 || reader.isNull(0)) return std::nullopt;
  return reader.getString(0);
}

Reader Command::executeReader() { return Reader(execute()); }

}  // namespace Sql
