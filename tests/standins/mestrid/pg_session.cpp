/*
 * Runs parameterised statements over libpq and keeps idle connections for reuse within the
 * process. A session has no connection until its first statement, which takes a kept one or opens
 * a new one; its destructor hands the connection back or closes it. The store of idle connections
 * is shared by all sessions and guarded by a mutex, while a session itself has no lock and must
 * not be used by two threads at once.
 */
#include "tests/standins/mestrid/pg_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "foundation/password_encryptor.h"

namespace mestrid {

namespace {

constexpr std::size_t kKeptPerSettings = 4;

// Idle connections by settings, ended with the library. A forked child
// finds its parent's here: they are the parent's to use and to end, so the
// child lets go of its copies without a word on the parent's sockets.
struct KeptConnections {
  std::mutex mutex;
  pid_t owner = ::getpid();
  std::multimap<std::string, PGconn*> idle;

  // A forked child that exits must first drop the inherited connections, or PQfinish would end
  // them on the parent's sockets.
  ~KeptConnections() {
    forgetForeign();
    for (const auto& one : idle) PQfinish(one.second);
  }
  // takeKept and keep call this with the mutex held, before they touch the idle map. A process id
  // other than the recorded owner's is the sign of a fork.
  void forgetForeign() {
    if (owner == ::getpid()) return;
    for (const auto& one : idle) {
      // Its farewell goes nowhere: the socket copy is made /dev/null first.
      const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (nowhere >= 0 && PQsocket(one.second) >= 0) ::dup2(nowhere, PQsocket(one.second));
      if (nowhere >= 0) ::close(nowhere);
      PQfinish(one.second);
    }
    idle.clear();
    owner = ::getpid();
  }
};

KeptConnections& kept() {
  static KeptConnections connections;
  return connections;
}

PGconn* takeKept(const std::string& settings) {
  KeptConnections& connections = kept();
  std::lock_guard<std::mutex> lock(connections.mutex);
  connections.forgetForeign();
  const auto found = connections.idle.find(settings);
  if (found == connections.idle.end()) return nullptr;
  PGconn* connection = found->second;
  // Removed before it is handed out, so no two sessions hold the same connection.
  connections.idle.erase(found);
  return connection;
}

// False when the connection is not one to keep: broken, inside a
// transaction, or one too many.
bool keep(const std::string& settings, PGconn* connection) {
  // A connection still inside a transaction would pass its open work on to the next session. On
  // false the caller still owns the connection and must close it.
  if (PQstatus(connection) != CONNECTION_OK || PQtransactionStatus(connection) != PQTRANS_IDLE) return false;
  KeptConnections& connections = kept();
  std::lock_guard<std::mutex> lock(connections.mutex);
  connections.forgetForeign();
  if (connections.idle.count(settings) >= kKeptPerSettings) return false;
  connections.idle.emplace(settings, connection);
  return true;
}

}  // namespace

// Also reads PostgreSQL's text form of booleans, "t" and "f", so flag() works on boolean and
// integer columns alike.
std::int64_t PgRows::integer(int row, int column, std::int64_t otherwise) const {
  if (isNull(row, column)) return otherwise;
  const std::string value = text(row, column);
  if (value == "t") return 1;
  if (value == "f") return 0;
  return std::strtoll(value.c_str(), nullptr, 10);
}

int PgRows::touched() const { return std::atoi(PQcmdTuples(result_.get())); }

PgSession::PgSession(const DatabaseInterfaces::DatabaseConfiguration& configuration) : configuration_(configuration) {}

PgSession::~PgSession() {
  if (connection_ && !keep(key(), connection_)) PQfinish(connection_);
}

std::string PgSession::key() const {
  const std::string parts[] = {configuration_.hostName, configuration_.instanceName, configuration_.databaseName,
                               configuration_.userName, configuration_.password};
  std::string text;
  // The length prefix keeps different settings apart: "ab" and "c" give "2:ab1:c", while "a" and
  // "bc" give "1:a2:bc".
  for (const std::string& part : parts) text += std::to_string(part.size()) + ":" + part;
  return text;
}

PGconn* PgSession::connection() {
  if (connection_) return connection_;
  if ((connection_ = takeKept(key()))) {
    reused_ = true;
    return connection_;
  }
  // Each value is a parameter of its own: nothing in them is parsed as
  // further connection settings.
  const std::string password =
      configuration_.password.empty() ? "" : PasswordEncryptor::decrypt(configuration_.password);
  const char* keywords[] = {"host", "port", "dbname", "user", "password", "application_name", nullptr};
  const char* values[] = {configuration_.hostName.c_str(),
                          configuration_.instanceName.c_str(),
                          configuration_.databaseName.c_str(),
                          configuration_.userName.c_str(),
                          password.c_str(),
                          "Mestrid",
                          nullptr};
  PGconn* opened = PQconnectdbParams(keywords, values, 0);
  if (!opened || PQstatus(opened) != CONNECTION_OK) {
    // Copied first, because PQfinish frees the message along with the connection.
    const std::string reason = opened ? PQerrorMessage(opened) : "out of memory";
    PQfinish(opened);
    throw std::runtime_error("Cannot connect to the vault database: " + reason);
  }
  connection_ = opened;
  return connection_;
}

PgRows PgSession::run(const char* sql, const std::vector<SqlValue>& values) {
  std::vector<const char*> parameters;
  for (const SqlValue& value : values) parameters.push_back(value ? value->c_str() : nullptr);
  PGconn* conn = connection();
  // The last 0 asks for results as text, which the PgRows readers depend on. Parameter types are
  // left to the server to infer.
  PGresult* result = PQexecParams(conn, sql, static_cast<int>(parameters.size()), nullptr,
                                  parameters.empty() ? nullptr : parameters.data(), nullptr, nullptr, 0);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  // An ordinary SQL error leaves the connection good and is not repeated. Later statements are not
  // retried either, since they may rely on a transaction lost with the connection. Each retry uses
  // up one kept connection, so the recursion ends at a new one at the latest.
  if (reused_ && status == PGRES_FATAL_ERROR && PQstatus(conn) == CONNECTION_BAD) {
    // A kept connection that its server ended meanwhile: this session's
    // first statement goes again on a new one.
    PQclear(result);
    PQfinish(conn);
    connection_ = nullptr;
    reused_ = false;
    return run(sql, values);
  }
  reused_ = false;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string reason = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
    PQclear(result);
    throw std::runtime_error("Vault database error: " + reason);
  }
  return PgRows(result);
}

// If BEGIN throws, the object was never constructed, so its destructor does not run and no
// ROLLBACK is sent.
PgSession::Transaction::Transaction(PgSession& session) : session_(session), open_(true) { session_.run("BEGIN"); }

PgSession::Transaction::~Transaction() {
  if (!open_) return;
  // This may run while another exception unwinds, and one escaping a destructor would end the
  // program.
  try {
    session_.run("ROLLBACK");
  } catch (...) {
  }
}

void PgSession::Transaction::commit() {
  session_.run("COMMIT");
  // Reached only when COMMIT did not throw; otherwise the destructor still tries a ROLLBACK.
  open_ = false;
}

SqlValue number(std::int64_t value) { return std::to_string(value); }

SqlValue textOrNull(const std::string& value) { return value.empty() ? SqlValue() : SqlValue(value); }

}  // namespace mestrid
