#pragma once
// Two ways a connection ends while a COMMIT's answer is awaited, staged on
// this process's throwaway PostgreSQL cluster (postgres_cluster.h).

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vault_test {

// A loopback TCP relay in front of the cluster, which listens on a socket
// only. The connection that carries the server's `nth` answer with the
// command tag `tag` ("COMMIT", "INSERT 0 1"), counted over the connections
// in the order their answers come, is cut there: that answer passed on
// first or not. Every other connection passes whole.
class CommitRelay {
 public:
  CommitRelay(const std::string& tag, bool passAnswer, int nth = 1);
  // Or once the server fails a statement with `sqlState`: that failure
  // passed on whole, the end of the server's run of the text not.
  struct AfterFailure {
    std::string sqlState;
  };
  explicit CommitRelay(const AfterFailure& failure);
  ~CommitRelay();
  CommitRelay(const CommitRelay&) = delete;
  CommitRelay& operator=(const CommitRelay&) = delete;

  int port() const { return port_; }
  // Records it as the database instance `instance` of this computer.
  void recordAs(const std::string& instance) const;
  // Whether the server gave the answer and the link was cut there.
  bool cut() const { return cut_.load(); }

 private:
  // `answer`: the bytes the server sends at which a connection is cut.
  CommitRelay(const std::string& answer, bool passAnswer, int nth, bool untilReady);
  void accept();
  void relay(int client);

  std::string answer_;  // the server's message at which a connection is cut
  bool passAnswer_;
  int nth_;
  bool untilReady_;              // whether it is cut before the ReadyForQuery after that message
  std::atomic<int> answers_{0};  // the answers seen so far, on every connection
  std::string server_;  // the cluster's socket
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};  // written to end every thread
  std::atomic<bool> cut_{false};
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// Commits in `database` (made when missing) wait for a synchronous standby
// that never comes, from when this is made (a commit there is seen waiting)
// to its end. Other databases keep the cluster's synchronous_commit=off.
class AbsentStandby {
 public:
  explicit AbsentStandby(const std::string& database);
  ~AbsentStandby();
  AbsentStandby(const AbsentStandby&) = delete;
  AbsentStandby& operator=(const AbsentStandby&) = delete;

  // Ends (pg_terminate_backend) each session of the database whose commit
  // waits for the standby, until `done` answers true (looked at between
  // rounds, for a minute at most): how many it ended.
  int endWaitingSessions(const std::function<bool()>& done);

 private:
  std::string database_;
};

}  // namespace vault_test
