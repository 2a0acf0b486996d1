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
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <thread>

#include "foundation/printable_text.h"
#include "installer/database_instance.h"
#include "installer/loggable.h"

namespace Sql {
namespace {

constexpr const char* kMasterCatalog = "master";
constexpr const char* kMasterDatabase = "postgres";
constexpr int kServerClass = 20;  // the connection or the server failed
// The SQLSTATE of a statement the server did not answer in time ("Timeout
// expired", as ODBC drivers report it).
constexpr const char* kClientTimeout = "HYT00";
// Seconds the server's postmaster may take over a cancel request.
constexpr int kCancelBound = 5;
// The most of a statement's text a time-out error shows: a batch may be long.
constexpr std::size_t kShownStatement = 200;
constexpr const char* kPrivate = "<private string not displayed>";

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

// "PASSWORD" followed (after blanks, maybe "=") by a quoted literal, E'...' or $$...$$.
bool holdsPasswordLiteral(const std::string& lowerText) {
  for (std::size_t at = lowerText.find("password"); at != std::string::npos; at = lowerText.find("password", at + 1)) {
    std::size_t next = at + 8;
    const auto skipBlanks = [&] {
      while (next < lowerText.size() && std::isspace(static_cast<unsigned char>(lowerText[next]))) ++next;
    };
    skipBlanks();
    if (next < lowerText.size() && lowerText[next] == '=') {  // a column set to a literal
      ++next;
      skipBlanks();
    }
    if (next < lowerText.size() && lowerText[next] == 'e') ++next;
    if (next >= lowerText.size()) break;
    if (lowerText[next] == '\'') return true;
    // $$...$$ or $tag$...$tag$, not a parameter $1.
    if (lowerText[next] == '$' &&
        (next + 1 >= lowerText.size() || !std::isdigit(static_cast<unsigned char>(lowerText[next + 1])))) {
      return true;
    }
  }
  return false;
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
Error clientError(const std::string& text, const std::string& server, const char* sqlState) {
  std::vector<ErrorRecord> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(start, end - start));
    if (!line.empty()) {
      ErrorRecord record;
      record.errorClass = kServerClass;
      record.number = sqlState;
      record.state = 0;
      record.server = server;
      record.message = line;
      records.push_back(record);
    }
    start = end + 1;
  }
  if (records.empty()) return clientError("the connection to the server failed", server, sqlState);
  return Error(records);
}

Error resultError(const PGresult* result, PGconn* conn, const std::string& server) {
  const std::string sqlState = field(result, PG_DIAG_SQLSTATE);
  if (sqlState.empty()) {
    const bool lost = !conn || PQstatus(conn) != CONNECTION_OK;
    return clientError(result ? PQresultErrorMessage(result) : PQerrorMessage(conn), server, lost ? "08006" : "08000");
  }
  std::string severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity.empty()) severity = field(result, PG_DIAG_SEVERITY);
  ErrorRecord record;
  record.errorClass = errorClassOf(sqlState, severity);
  record.number = sqlState;
  record.server = server;
  record.procedure = procedureOf(field(result, PG_DIAG_CONTEXT));
  record.message = field(result, PG_DIAG_MESSAGE_PRIMARY);
  if (sqlState == "40P01") record.message += " (this session was chosen as the deadlock victim)";
  std::vector<ErrorRecord> records{record};
  const std::string detail = field(result, PG_DIAG_MESSAGE_DETAIL);
  if (!detail.empty()) {
    record.message = detail;
    records.push_back(record);
  }
  return Error(records);
}

// Server notices (RAISE NOTICE, warnings) belong in the installation log.
void logNotice(void*, const PGresult* notice) {
  try {
    Corvell::logger().printLog(VaultUtilities::printableText(field(notice, PG_DIAG_MESSAGE_PRIMARY)));
  } catch (...) {
    // Called from the client library: nothing may pass through it.
  }
}

PGresult* checked(PGresult* result, PGconn* conn, const std::string& server) {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  Error error = resultError(result, conn, server);
  PQclear(result);
  throw error;
}

// Whether `c` may go on a word (a name, a keyword): a quote or a dollar
// right after one is part of it, not the start of a literal.
bool continuesWord(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The end of the literal or comment that starts at `at` (its first
// character past it), or `at` where none starts there; `wordBefore` tells
// whether a word runs up to `at`.
std::size_t pastLiteral(const std::string& text, std::size_t at, bool wordBefore) {
  const std::size_t size = text.size();
  const char c = text[at];
  const char next = at + 1 < size ? text[at + 1] : '\0';
  if (c == '-' && next == '-') {
    const std::size_t end = text.find('\n', at);
    return end == std::string::npos ? size : end + 1;
  }
  if (c == '/' && next == '*') {  // comments nest
    int depth = 0;
    for (std::size_t i = at; i + 1 < size; ++i) {
      if (text[i] == '/' && text[i + 1] == '*') {
        ++depth;
        ++i;
      } else if (text[i] == '*' && text[i + 1] == '/') {
        ++i;
        if (--depth == 0) return i + 1;
      }
    }
    return size;
  }
  const bool escaped = !wordBefore && (c == 'e' || c == 'E') && next == '\'';
  if (c == '\'' || c == '"' || escaped) {
    const char quote = escaped ? '\'' : c;
    for (std::size_t i = escaped ? at + 2 : at + 1; i < size; ++i) {
      if (escaped && text[i] == '\\') {
        ++i;
      } else if (text[i] == quote) {
        if (i + 1 < size && text[i + 1] == quote) {
          ++i;  // doubled: one of it
        } else {
          return i + 1;
        }
      }
    }
    return size;
  }
  if (c == '$' && !wordBefore) {  // $tag$ ... $tag$, not a parameter $1
    std::size_t i = at + 1;
    while (i < size && text[i] != '$' && continuesWord(text[i]) &&
           !(i == at + 1 && std::isdigit(static_cast<unsigned char>(text[i])))) {
      ++i;
    }
    if (i >= size || text[i] != '$') return at;
    const std::string tag = text.substr(at, i + 1 - at);
    const std::size_t end = text.find(tag, i + 1);
    return end == std::string::npos ? size : end + tag.size();
  }
  return at;
}

}  // namespace

std::size_t statementsIn(const std::string& text) {
  std::size_t count = 1;
  bool wordBefore = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t past = pastLiteral(text, at, wordBefore);
    if (past != at) {
      at = past;
      wordBefore = false;
      continue;
    }
    if (text[at] == ';') ++count;
    wordBefore = continuesWord(text[at]);
    ++at;
  }
  return count;
}

Error::Error(const std::vector<ErrorRecord>& records)
    : std::runtime_error(records.front().message), records_(records) {}

std::vector<ErrorRecord> Error::nested() const {
  return std::vector<ErrorRecord>(records_.begin() + 1, records_.end());
}

bool Error::timedOut() const { return record().state == 0 && record().number == kClientTimeout; }

std::chrono::milliseconds setBoundSecond(std::chrono::milliseconds length) {
  return std::chrono::milliseconds(g_boundSecond.exchange(length.count()));
}

bool isPrivate(const std::string& statement) {
  std::string text = statement;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("sp_password") != std::string::npos || holdsPasswordLiteral(text);
}

std::string shownStatement(const std::string& statement) { return isPrivate(statement) ? kPrivate : statement; }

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
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  if (!password_.empty()) ::explicit_bzero(&password_[0], password_.size());
}

void Connection::open() {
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
  const std::string user = integrated_ || user_.empty() ? record->administrativeRole : user_;
  const std::string port = std::to_string(record->port);
  const std::string connectTimeout = std::to_string(connectTimeout_ > 0 ? connectTimeout_ : 0);
  const std::string options = "-c statement_timeout=" + std::to_string(Command::kDefaultTimeout * 1000);
  // Each value a keyword of its own: nothing in a name is read as a setting.
  std::vector<const char*> keywords = {"host", "port", "dbname", "connect_timeout", "application_name", "options"};
  std::vector<const char*> values = {record->socketDirectory.c_str(), port.c_str(), database.c_str(),
                                     connectTimeout.c_str(),          "Corvell",    options.c_str()};
  if (!user.empty()) {
    keywords.push_back("user");
    values.push_back(user.c_str());
  }
  if (!integrated_ && !password_.empty()) {
    keywords.push_back("password");
    values.push_back(password_.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 0);
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    const std::string reason = conn_ ? PQerrorMessage(conn_) : "out of memory";
    close();
    throw clientError(reason, dataSource_, "08001");
  }
  sessionTimeout_ = Command::kDefaultTimeout;
  PQsetNoticeReceiver(conn_, logNotice, nullptr);
  if (!master) {
    try {
      PQclear(checked(run("SELECT set_config('role', pg_get_userbyid(datdba)::text, false) "
                          "FROM pg_database WHERE datname = current_database()",
                          nullptr, Command::kDefaultTimeout),
                      conn_, dataSource_));
    } catch (...) {
      close();
      throw;
    }
  }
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
  const std::vector<std::optional<std::string>> values = {std::to_string(seconds * 1000)};
  PQclear(checked(run("SELECT set_config('statement_timeout', $1, false)", &values, seconds), conn_, dataSource_));
  sessionTimeout_ = seconds;
}

PGresult* Connection::run(const std::string& text, const std::vector<std::optional<std::string>>* parameters,
                          int timeoutSeconds) {
  // The server bounds each statement of a batch on its own, but holds their
  // answers until the last has run (or a notice goes out): the bound left
  // is one time-out for each statement not answered yet, and the grace,
  // from the first byte sent, then from each answer received.
  const std::size_t statements = parameters ? 1 : statementsIn(text);
  std::size_t answered = 0;
  const auto left = [&] { return std::max<std::size_t>(statements - std::min(answered, statements), 1); };
  const auto nextBound = [&] {
    return timeoutSeconds > 0 ? after(static_cast<long long>(left()) * timeoutSeconds + kAnswerGrace)
                              : Clock::time_point::max();
  };
  Clock::time_point until = nextBound();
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
  // A connection that failed is not waited on: PQgetResult says why at once.
  bool failed = false;
  int flushed = 0;
  while (!failed && (flushed = PQflush(conn_)) > 0) {
    if (!socketReady(conn_, POLLIN | POLLOUT, until)) giveUp(text, timeoutSeconds, left());
    failed = !PQconsumeInput(conn_);
  }
  failed = failed || flushed < 0;
  // As PQexec: the last result, which after a failure is the failure.
  PGresult* last = nullptr;
  for (;;) {
    while (!failed && PQisBusy(conn_)) {
      if (!socketReady(conn_, POLLIN, until)) {
        PQclear(last);
        giveUp(text, timeoutSeconds, left());
      }
      failed = !PQconsumeInput(conn_);
    }
    PGresult* result = PQgetResult(conn_);
    if (!result) break;
    PQclear(last);
    last = result;
    ++answered;
    until = nextBound();
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
        PQstatus(conn_) == CONNECTION_BAD) {
      break;
    }
  }
  PQsetnonblocking(conn_, 0);
  return last;
}

void Connection::giveUp(const std::string& text, int timeoutSeconds, std::size_t left) {
  cancelWithin(conn_);
  // Without blocking still: the goodbye is not waited for.
  close();
  std::string shown = VaultUtilities::printableText(shownStatement(text));
  if (shown.size() > kShownStatement) shown = shown.substr(0, kShownStatement) + "...";
  ErrorRecord record;
  record.errorClass = kServerClass;
  record.number = kClientTimeout;
  record.state = 0;
  record.server = dataSource_;
  const std::string each = left > 1 ? " for each of the " + std::to_string(left) + " statements left" : "";
  record.message = "Timeout expired: the server did not answer within the statement's time-out of " +
                   std::to_string(timeoutSeconds) + " seconds" + each + " and " + std::to_string(kAnswerGrace) +
                   " more; the statement was cancelled and its connection closed: '" + shown + "'";
  throw Error({record});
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
  return checked(result, connection_.native(), connection_.dataSource());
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
