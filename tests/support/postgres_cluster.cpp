#include "tests/support/postgres_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "installer/db_configurator.h"
#include "installer/sql_scripts.h"

namespace vault_test {
namespace {

constexpr const char* kDefaultBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kSuperUser = "vault";
constexpr std::size_t kMaxSocketDir = 80;  // the socket's path must fit sun_path with its file name

std::string binDir() {
  const char* value = std::getenv("VAULT_PG_BIN");
  return value && *value ? value : kDefaultBinDir;
}

// The account the server runs as: the caller, or an unprivileged system
// account when the caller is root (the server refuses to run as root).
struct RunAs {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs runAs() {
  RunAs account;
  if (::geteuid() != 0) return account;
  for (const char* name : {"postgres", "nobody"}) {
    if (const passwd* entry = ::getpwnam(name)) {
      account.change = true;
      account.uid = entry->pw_uid;
      account.gid = entry->pw_gid;
      return account;
    }
  }
  throw std::runtime_error("no unprivileged account (postgres, nobody) to run the PostgreSQL server as");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `argv` as `account` in `directory` with its output in `logPath`.
// The child ends with the test process (it gets `deathSignal` when we die).
pid_t spawn(const std::vector<std::string>& argv, const RunAs& account, const std::string& directory,
            const std::string& logPath, int deathSignal) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child > 0) return child;
  // Child: async-signal-safe calls only.
  if (account.change && (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)) {
    ::_exit(126);
  }
  // Set after the identity change, which would clear it.
  if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || ::getppid() != parent) ::_exit(126);
  if (::chdir(directory.c_str()) != 0) ::_exit(126);
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int null = ::open("/dev/null", O_RDONLY);
  if (log < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(126);
  ::execv(args[0], args.data());
  ::_exit(127);
}

int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void collectNotice(void* sink, const char* message) {
  static_cast<std::vector<std::string>*>(sink)->push_back(message);
}

// A connection-string value in quotes, so blanks and quotes in it stay data.
std::string quoted(const std::string& value) {
  std::string text = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') text += '\\';
    text += c;
  }
  return text + "'";
}

std::string sqlState(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

}  // namespace

PgResult::PgResult(PGresult* result) : result_(result, PQclear) {}

int PgResult::rows() const { return PQntuples(result_.get()); }

int PgResult::columns() const { return PQnfields(result_.get()); }

bool PgResult::isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }

std::string PgResult::value(int row, int column) const {
  if (row >= rows() || column >= PQnfields(result_.get())) throw std::out_of_range("no such row or column");
  return PQgetvalue(result_.get(), row, column);
}

std::string PgResult::text() const {
  std::string text;
  for (int row = 0; row < rows(); ++row) {
    if (row > 0) text += "|";
    for (int column = 0; column < columns(); ++column) {
      if (column > 0) text += ",";
      text += isNull(row, column) ? "NULL" : value(row, column);
    }
  }
  return text;
}

std::vector<std::string> PgResult::column(int column) const {
  std::vector<std::string> values;
  for (int row = 0; row < rows(); ++row) values.push_back(value(row, column));
  return values;
}

PgConnection::PgConnection(const std::string& conninfo)
    : conn_(PQconnectdb(conninfo.c_str())), notices_(new std::vector<std::string>) {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
    PQfinish(conn_);
    throw PgError("cannot connect to PostgreSQL: " + message, "");
  }
  PQsetNoticeProcessor(conn_, collectNotice, notices_.get());
}

PgConnection::~PgConnection() { PQfinish(conn_); }

// Throws when the statement failed; the message names the server's reason.
static PGresult* checked(PGresult* result, PGconn* conn) {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  const std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
  const std::string state = sqlState(result);
  PQclear(result);
  throw PgError(message, state);
}

PgResult PgConnection::exec(const std::string& sql, const std::vector<PgParam>& params) {
  std::vector<const char*> values;
  for (const PgParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  return PgResult(checked(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                       values.empty() ? nullptr : values.data(), nullptr, nullptr, 0),
                          conn_));
}

void PgConnection::runScript(const std::string& script) { PQclear(checked(PQexec(conn_, script.c_str()), conn_)); }

void PgConnection::runBatches(const std::string& script) {
  Corvell::DBConfigurator::forEachSqlBatch(script, [this](const std::string& batch) { runScript(batch); });
}

std::string PostgresCluster::missingServer() {
  const std::string dir = binDir();
  for (const char* program : {"initdb", "postgres"}) {
    const std::string path = dir + "/" + program;
    if (::access(path.c_str(), X_OK) != 0) {
      return "PostgreSQL server not installed (" + path + " missing); install postgresql-15 or set VAULT_PG_BIN";
    }
  }
  return "";
}

PostgresCluster& PostgresCluster::shared() {
  // Destroyed at process exit, which stops the server and removes its files.
  static std::unique_ptr<PostgresCluster> cluster(new PostgresCluster);
  return *cluster;
}

PostgresCluster::PostgresCluster() : owner_(::getpid()) {
  const std::string missing = missingServer();
  if (!missing.empty()) throw std::runtime_error(missing);
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  if (base.size() > kMaxSocketDir) base = "/tmp";
  std::string pattern = base + "/vault-pg-XXXXXX";
  if (!::mkdtemp(&pattern[0])) throw std::runtime_error("cannot make a directory under " + base);
  directory_ = pattern;
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

PostgresCluster::~PostgresCluster() { stop(); }

std::string PostgresCluster::conninfo(const std::string& database) const {
  return "host=" + quoted(directory_) + " port=5432 user=" + kSuperUser + " dbname=" + quoted(database);
}

PgConnection PostgresCluster::connect(const std::string& database) const { return PgConnection(conninfo(database)); }

void PostgresCluster::start() {
  const RunAs account = runAs();
  if (account.change && ::chown(directory_.c_str(), account.uid, account.gid) != 0) {
    throw std::runtime_error("cannot hand " + directory_ + " to the server's account");
  }
  const std::string bin = binDir();
  const std::string data = directory_ + "/data";
  const std::string initLog = directory_ + "/initdb.log";
  const pid_t init =
      spawn({bin + "/initdb", "-D", data, "-U", kSuperUser, "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
            account, directory_, initLog, SIGKILL);
  if (const int status = waitFor(init); status != 0) {
    throw std::runtime_error("initdb failed with " + std::to_string(status) + ":\n" + readFile(initLog));
  }

  // Only the socket in our directory, open to its owner; durability is not wanted.
  const std::string serverLog = directory_ + "/postgres.log";
  server_ = spawn({bin + "/postgres",
                   "-D",
                   data,
                   "-k",
                   directory_,
                   "-p",
                   "5432",
                   "-c",
                   "listen_addresses=",
                   "-c",
                   "unix_socket_permissions=0700",
                   "-c",
                   "fsync=off",
                   "-c",
                   "full_page_writes=off",
                   "-c",
                   "synchronous_commit=off",
                   "-c",
                   "shared_buffers=16MB",
                   "-c",
                   "max_connections=20"},
                  account, directory_, serverLog, SIGQUIT);
  const std::string probe = conninfo("postgres");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PQping(probe.c_str()) != PQPING_OK) {
    int status = 0;
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      throw std::runtime_error("the PostgreSQL server stopped at start:\n" + readFile(serverLog));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the PostgreSQL server did not answer:\n" + readFile(serverLog));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  connect("postgres").exec(std::string("CREATE DATABASE \"") + kVaultDatabase + "\"");
  connect().runBatches(Corvell::sqlScript(Corvell::CreateVaultDatabaseScript));
}

void PostgresCluster::stop() noexcept {
  if (::getpid() != owner_) return;
  if (server_ > 0) {
    ::kill(server_, SIGINT);  // fast shutdown: ends the sessions, no waiting for clients
    waitFor(server_);
    server_ = -1;
  }
  if (!directory_.empty() && !std::getenv("VAULT_KEEP_TEST_ROOT")) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

}  // namespace vault_test
