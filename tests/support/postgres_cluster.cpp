#include "tests/support/postgres_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

std::string conninfoOf(const std::string& directory, const std::string& database) {
  return "host=" + quoted(directory) + " port=5432 user=" + kSuperUser + " dbname=" + quoted(database);
}

// The server on the data directory in `directory`, listening on a socket
// there only and open to its owner; neither durability nor vacuuming in the
// background is wanted, and a test may prepare two transactions. Returns
// once it answers.
pid_t startServer(const std::string& directory, const RunAs& account) {
  const std::string serverLog = directory + "/postgres.log";
  const pid_t server = spawn({binDir() + "/postgres",
                              "-D",
                              directory + "/data",
                              "-k",
                              directory,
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
                              "max_connections=20",
                              "-c",
                              "autovacuum=off",
                              "-c",
                              "max_prepared_transactions=2"},
                             account, directory, serverLog, SIGQUIT);
  const std::string probe = conninfoOf(directory, "postgres");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PQping(probe.c_str()) != PQPING_OK) {
    int status = 0;
    if (::waitpid(server, &status, WNOHANG) == server) {
      throw std::runtime_error("the PostgreSQL server stopped at start:\n" + readFile(serverLog));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(server, SIGQUIT);
      waitFor(server);
      throw std::runtime_error("the PostgreSQL server did not answer:\n" + readFile(serverLog));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

std::string sqlState(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

// What initdb is given beside the data directory and the superuser. WAL
// segments of 1 MB, not 16: each process copies the template's.
const char* const kInitOptions[] = {"-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync", "--wal-segsize=1"};

// The data directory of a cluster made once in `base` for this schema,
// server and account, and copied by every process: initdb and the vault
// database's script took most of a database test's time.
std::string templateData(const std::string& base, const RunAs& account) {
  const std::string script = Corvell::sqlScript(Corvell::CreateVaultDatabaseScript);
  const std::string bin = binDir();
  struct stat program {};
  if (::stat((bin + "/postgres").c_str(), &program) != 0) throw std::runtime_error("no server program in " + bin);
  std::uint64_t key = 1469598103934665603ull;  // FNV-1a over what makes the cluster
  auto mix = [&key](const std::string& text) {
    for (unsigned char c : text + '\0') key = (key ^ c) * 1099511628211ull;
  };
  mix(script);
  mix(bin);
  for (const char* option : kInitOptions) mix(option);
  mix(std::to_string(program.st_size) + "/" + std::to_string(program.st_mtime));
  mix(std::to_string(account.uid) + "/" + std::to_string(::geteuid()));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
  // The template's server has its socket in the template's directory.
  const std::string made =
      (base.size() + 50 > sizeof(sockaddr_un::sun_path) ? std::string("/tmp") : base) + "/vault-pg-template-" + hex;

  // One process makes it; the others wait for it here.
  const int lock = ::open((made + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    throw std::runtime_error("cannot lock " + made + ".lock");
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};

  const uid_t owner = account.change ? account.uid : ::geteuid();
  struct stat st {};
  if (::lstat(made.c_str(), &st) == 0) {
    // Only a template of the server's account, closed to others, is used.
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0) {
      throw std::runtime_error(made + " is not a template cluster of this account");
    }
    if (::access((made + "/ready").c_str(), F_OK) == 0) return made + "/data";
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);  // a template cut short
  }
  if (::mkdir(made.c_str(), 0700) != 0 || (account.change && ::chown(made.c_str(), account.uid, account.gid) != 0)) {
    throw std::runtime_error("cannot make " + made);
  }
  const std::string data = made + "/data";
  const std::string initLog = made + "/initdb.log";
  std::vector<std::string> initdb = {bin + "/initdb", "-D", data, "-U", kSuperUser};
  initdb.insert(initdb.end(), std::begin(kInitOptions), std::end(kInitOptions));
  const pid_t init = spawn(initdb, account, made, initLog, SIGKILL);
  if (const int status = waitFor(init); status != 0) {
    throw std::runtime_error("initdb failed with " + std::to_string(status) + ":\n" + readFile(initLog));
  }
  const pid_t server = startServer(made, account);
  try {
    PgConnection(conninfoOf(made, "postgres"))
        .exec(std::string("CREATE DATABASE \"") + PostgresCluster::kVaultDatabase + "\"");
    PgConnection(conninfoOf(made, PostgresCluster::kVaultDatabase)).runBatches(script);
  } catch (...) {
    ::kill(server, SIGQUIT);
    waitFor(server);
    throw;
  }
  // A fast shutdown ends with a checkpoint: the copies start clean.
  ::kill(server, SIGINT);
  if (const int status = waitFor(server); status != 0) {
    throw std::runtime_error("the template cluster's server stopped with " + std::to_string(status));
  }
  const int ready = ::open((made + "/ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (ready < 0) throw std::runtime_error("cannot mark " + made + " ready");
  ::close(ready);
  return data;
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

std::string PostgresCluster::conninfo(const std::string& database) const { return conninfoOf(directory_, database); }

PgConnection PostgresCluster::connect(const std::string& database) const { return PgConnection(conninfo(database)); }

void PostgresCluster::requirePasswords() const {
  {
    std::ofstream hba(directory_ + "/data/pg_hba.conf", std::ios::trunc);  // the server's own file, kept its own
    hba << "local all " << kSuperUser << " trust\nlocal all all scram-sha-256\n";
    if (!hba.flush()) throw std::runtime_error("cannot write " + directory_ + "/data/pg_hba.conf");
  }
  connect("postgres").exec("SELECT pg_reload_conf()");
  // The server reads the file again in its own time: a login without a
  // password is asked for one once it has.
  const std::string probe = "host=" + quoted(directory_) + " port=5432 user=vault_probe dbname=postgres";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    PGconn* conn = PQconnectdb(probe.c_str());
    const std::string said = conn ? PQerrorMessage(conn) : "";
    PQfinish(conn);
    if (said.find("password") != std::string::npos) return;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server kept its trust logins");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PostgresCluster::start() {
  const RunAs account = runAs();
  if (account.change && ::chown(directory_.c_str(), account.uid, account.gid) != 0) {
    throw std::runtime_error("cannot hand " + directory_ + " to the server's account");
  }
  const std::string copy = templateData(std::filesystem::path(directory_).parent_path().string(), account);
  const std::string copyLog = directory_ + "/copy.log";
  if (const int status =
          waitFor(spawn({"/bin/cp", "-a", copy, directory_ + "/data"}, account, directory_, copyLog, SIGKILL));
      status != 0) {
    throw std::runtime_error("copying the template cluster failed with " + std::to_string(status) + ":\n" +
                             readFile(copyLog));
  }
  server_ = startServer(directory_, account);
}

void PostgresCluster::stop() noexcept {
  if (::getpid() != owner_) return;
  if (server_ > 0) {
    ::kill(server_, SIGQUIT);  // immediate shutdown: its files go next, no checkpoint wanted
    waitFor(server_);
    server_ = -1;
  }
  if (!directory_.empty() && !std::getenv("VAULT_KEEP_TEST_ROOT")) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

}  // namespace vault_test
