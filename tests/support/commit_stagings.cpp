/*
 * Stages two ways for a client to lose its session while a COMMIT is unanswered. The relay copies
 * bytes between loopback clients and the cluster's socket, one thread per connection, and searches
 * the server's bytes for a chosen message; the threads share an answer counter and a flag, so one
 * connection is cut and the rest pass whole. One byte in a pipe ends every thread. The absent
 * standby works through server settings instead: it names a standby that never connects, proves
 * with a probe that commits now wait, and then terminates waiting sessions on request.
 */
#include "tests/support/commit_stagings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "installer/database_instance.h"
#include "tests/support/postgres_cluster.h"

namespace vault_test {
namespace {

// Sends all of `bytes`; false once the peer is gone.
bool sendAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return; SIGPIPE would by default end the whole test process.
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// shutdown ends the connection itself, even while a forked child still holds a copy of the
// descriptor; close alone would leave it open then.
void closeLink(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// CommandComplete: 'C', its length with itself (big-endian), the tag and its NUL.
std::string commandComplete(const std::string& tag) {
  // For "COMMIT" this is 4 + 6 + 1 = 11, so the message is 'C', 0, 0, 0, 11, the six letters and a
  // NUL: 12 bytes in all.
  const std::size_t length = 4 + tag.size() + 1;
  return std::string("C") + char(length >> 24) + char(length >> 16) + char(length >> 8) + char(length) + tag +
         std::string(1, '\0');
}

}  // namespace

CommitRelay::CommitRelay(const std::string& tag, bool passAnswer, int nth)
    : CommitRelay(commandComplete(tag), passAnswer, nth, false) {}

// An ErrorResponse's SQLSTATE field.
CommitRelay::CommitRelay(const AfterFailure& failure)
    : CommitRelay("C" + failure.sqlState + std::string(1, '\0'), true, 1, true) {}

CommitRelay::CommitRelay(const std::string& answer, bool passAnswer, int nth, bool untilReady)
    : answer_(answer),
      passAnswer_(passAnswer),
      nth_(nth),
      untilReady_(untilReady),
      server_(PostgresCluster::shared().directory() + "/.s.PGSQL.5432") {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname reads it back for port_.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cannot start the relay: " + reason);
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses the listener and the stop pipe at once.
  acceptor_ = std::thread([this] { accept(); });
}

CommitRelay::~CommitRelay() {
  // No thread reads this byte, so the pipe stays readable and wakes each poll, however many
  // threads there are. The acceptor is joined first: after that relays_ can no longer grow while
  // it is walked.
  const char stop = 's';
  if (::write(stop_[1], &stop, 1) != 1) std::terminate();
  acceptor_.join();
  for (std::thread& relay : relays_) relay.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void CommitRelay::recordAs(const std::string& instance) const {
  Corvell::DatabaseInstanceRecord record;
  record.socketDirectory = "127.0.0.1";  // not a folder: libpq takes it for a host
  record.port = static_cast<std::uint32_t>(port_);
  record.administrativeRole = "vault";
  Corvell::recordDatabaseInstance(instance, record);
}

void CommitRelay::accept() {
  for (;;) {
    pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void CommitRelay::relay(int client) {
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server_.c_str(), sizeof address.sun_path - 1);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (server >= 0) ::close(server);
    closeLink(client);
    return;
  }
  std::string seen;                       // what the server sent on this connection while no link was cut
  std::size_t scanned = 0;                // where the next answer is looked for in it
  std::size_t forwarded = 0;              // how much of it was passed on
  std::size_t found = std::string::npos;  // where the answer this connection is cut at is in it
  bool cutHere = false;
  // The length is given because the text holds NULs: 'Z', then a message length of 5, which covers
  // itself and one status byte.
  static const std::string kReadyForQuery("Z\0\0\0\x05", 5);
  char chunk[16384];
  for (bool open = true; open;) {
    pollfd ready[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[2].revents != 0) break;
    if (ready[0].revents != 0) {
      const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      // Either side ending its stream ends the whole relay; there is no half-open state.
      open = got > 0 && sendAll(server, chunk, static_cast<std::size_t>(got));
    }
    if (open && ready[1].revents != 0) {
      const ssize_t got = ::recv(server, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      if (cut_) {  // another connection was cut: this one passes whole
        open = sendAll(client, chunk, static_cast<std::size_t>(got));
        continue;
      }
      seen.append(chunk, static_cast<std::size_t>(got));
      // Counts each answer once, over all connections. With nth_ 2, a first COMMIT on one
      // connection makes answers_ 1 and passes; the next, on whichever connection, makes it 2 and
      // sets found.
      for (std::size_t at = seen.find(answer_, scanned); found == std::string::npos && at != std::string::npos;
           at = seen.find(answer_, scanned)) {
        scanned = at + answer_.size();
        if (++answers_ == nth_) found = at;
      }
      // An answer split between two reads is found once the rest comes.
      if (found == std::string::npos) {
        // Keeps the last answer_.size() - 1 bytes for the next search. With a 12-byte answer and
        // 100 bytes seen, scanning resumes at 89. The max keeps it from going back into an answer
        // already counted.
        scanned = std::max(scanned, seen.size() - std::min(seen.size(), answer_.size() - 1));
      }
      // The end of what may be passed on: everything while nothing is found, else up to or past
      // the answer. Found at 100 with 12 bytes, that is 112 with passAnswer_ and 100 without.
      std::size_t end = found == std::string::npos ? seen.size() : passAnswer_ ? found + answer_.size() : found;
      const std::size_t ready = found == std::string::npos ? found : seen.find(kReadyForQuery, found);
      // After a failure the rest of the error message still passes, over several reads if need be,
      // and only ReadyForQuery is held back.
      if (untilReady_ && found != std::string::npos) end = ready == std::string::npos ? seen.size() : ready;
      if (end > forwarded) open = sendAll(client, seen.data() + forwarded, end - forwarded);
      forwarded = std::max(forwarded, end);
      cutHere = found != std::string::npos && (!untilReady_ || ready != std::string::npos);
      if (cutHere) {
        // Set before the client's link is ended, so a test that has seen that end finds cut()
        // true.
        cut_ = true;
        break;
      }
    }
  }
  closeLink(server);
  if (cutHere) {
    // What was passed on reaches the client before the end it reads, which
    // unread bytes on a closed socket would overtake.
    ::shutdown(client, SHUT_WR);
    // Discards what the client still sends until it closes its side. The stop pipe is watched too,
    // or the destructor's join would hang on a client that stays connected.
    for (;;) {
      pollfd ready[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 && errno == EINTR) continue;
      if (ready[1].revents != 0 || ::recv(client, chunk, sizeof chunk, 0) <= 0) break;
    }
  }
  closeLink(client);
}

AbsentStandby::AbsentStandby(const std::string& database) : database_(database) {
  PostgresCluster& cluster = PostgresCluster::shared();
  PgConnection master = cluster.connect("postgres");
  // PostgreSQL has no CREATE DATABASE IF NOT EXISTS, so the catalog is asked first.
  if (master.exec("SELECT count(*) FROM pg_database WHERE datname = $1", {database}).value() == "0") {
    master.exec("CREATE DATABASE \"" + database + "\"");
  }
  master.exec("ALTER DATABASE \"" + database + "\" SET synchronous_commit = on");
  PgConnection maker = cluster.connect(database);
  // This session starts with the database's new synchronous_commit = on; switched off, its own
  // CREATE TABLE cannot wait for a standby.
  maker.exec("SET synchronous_commit = off");
  maker.exec("CREATE TABLE IF NOT EXISTS standby_probe (a int)");
  // ALTER SYSTEM only writes the setting down; the reload puts it in force, for the whole cluster.
  master.exec("ALTER SYSTEM SET synchronous_standby_names = 'absent'");
  master.exec("SELECT pg_reload_conf()");
  // The reload reaches the process that makes commits wait in its own time:
  // a commit that wrote is seen waiting, then let go, before anything is staged.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::unique_ptr<PGconn, decltype(&PQfinish)> probe(PQconnectdb(cluster.conninfo(database).c_str()), PQfinish);
    // Sent without awaiting the result, so that master can watch this backend while its commit
    // hangs.
    if (PQstatus(probe.get()) != CONNECTION_OK || !PQsendQuery(probe.get(), "INSERT INTO standby_probe VALUES (1)")) {
      throw std::runtime_error(std::string("the standby's probe failed: ") + PQerrorMessage(probe.get()));
    }
    const std::string pid = std::to_string(PQbackendPID(probe.get()));
    bool waited = false;
    // Ends when the wait is seen or when the INSERT finishes without one; in the latter case a new
    // probe is tried after a pause.
    while (!waited && PQconsumeInput(probe.get()) && PQisBusy(probe.get()) &&
           std::chrono::steady_clock::now() < deadline) {
      waited = master.exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event = 'SyncRep'", {pid})
                   .value() == "1";
      if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Cancelling ends only the wait: the row is already committed locally and stays in
    // standby_probe.
    if (waited) master.exec("SELECT pg_cancel_backend($1)", {pid});
    while (PGresult* result = PQgetResult(probe.get())) PQclear(result);
    if (waited) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("no commit waited for the standby");
}

AbsentStandby::~AbsentStandby() {
  try {
    PgConnection master = PostgresCluster::shared().connect("postgres");
    master.exec("ALTER SYSTEM RESET synchronous_standby_names");
    master.exec("SELECT pg_reload_conf()");
  } catch (const std::exception& error) {
    // An exception must not leave a destructor, so a failed reset is reported as a test failure.
    ADD_FAILURE() << error.what();
  }
}

int AbsentStandby::endWaitingSessions(const std::function<bool()>& done) {
  PgConnection master = PostgresCluster::shared().connect("postgres");
  std::set<std::string> ended;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // This blocks the calling thread, so the waiting commits must come from another thread or
  // process. When done is true at the outset, nothing is ended and the result is 0.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    const PgResult waiting =
        master.exec("SELECT pid FROM pg_stat_activity WHERE datname = $1 AND wait_event = 'SyncRep'", {database_});
    for (const std::string& pid : waiting.column()) {
      // A session may still show as waiting in later rounds; the set has it terminated and counted
      // once.
      if (ended.insert(pid).second) master.exec("SELECT pg_terminate_backend($1)", {pid});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return static_cast<int>(ended.size());
}

}  // namespace vault_test
