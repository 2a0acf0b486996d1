#pragma once
// The helpers around one agent connection's service loop: the named
// thread-abort events of a worker thread, closing a connection's socket
// for a reconnect, the runtime's abort, and OStrmMgr, which streams file
// data to the agent as a series of read replies.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/handover_channel.h"
#include "platform/win_types.h"
#include "rpc/rpc_server.h"
#include "transport/win_socket.h"

// The names of the two named events of worker thread `threadId`.
std::string svcAbortThreadEventName(DWORD threadId);
std::string svcAbortThreadSuccessEventName(DWORD threadId);

// Creates both named events of the calling thread and stores them in the
// handle (closing what it held). 0, or -1 when the security attributes are
// not valid; raises VaultUtilities::Error when an event cannot be created
// or already exists, closing what it created.
int CreateAbortThreadEvents(Svc_Handle* handle);

// Takes one hand-over waiting at `listener`: the agent's first message,
// its length word included, of at most `room` bytes, and the socket, which
// replaces `*socket` (a current one is closed). A refused hand-over raises
// VaultUtilities::Error and leaves `*socket` as it was.
void ReadFirstMsgAndCreateSock(platform::HandoverListener& listener, std::uint32_t room, std::vector<char>* message,
                               SOCKET* socket);

// One request step for the transport in table slot `index`: a socket other
// than the transport's is a reconnected agent and is resumed first. A
// resumption that fails puts the agent's socket kept meanwhile back (the
// transport's socket then names it); one that succeeds closes it.
void newbrtp_getreqset(Svc_Handle* handle, SOCKET socket, int index);

// Serves the connection of slot 0 until it ends: 1 when stopped (state 2,
// the run-loop event or the manager's abort event), 0 when the agent did
// not come back within the connection limit. Hand-overs arrive at
// `listener` with first messages of at most `room` bytes; `winSocket`
// receives the WinSocket in use. A hand-over is taken as a reconnection of
// the agent, but the agent's socket in use stays open until the new one has
// shown the session key, and serves on if it does not; hand-overs beyond
// the manager's bound of unproved reconnections a minute are refused. Raises VaultUtilities::Error on a thread
// abort or a failed wait.
int newbrtp_run(Svc_Handle* handle, int unused, platform::HandoverListener* listener, std::uint32_t room,
                boost::shared_ptr<WinSocket>& winSocket);

// The loop's limits from the manager's reconnect values: the seconds a
// connection may wait for its agent, and the milliseconds of one wait.
std::int64_t svcConnectionLimit(int attempts, int timeoutMs);
DWORD svcReconnectWait(int attempts, int timeoutMs);

// Closes the transport's socket and marks the connection idle, so the
// loop waits for the agent to reconnect.
void svc_disconnect(svcxprt* transport);

// Sets the runtime's abort flag and closes the handle's listening socket.
void svc_abort(Svc_Handle* handle);

class OStrmMgr {
 public:
  // The room a 32 768-byte chunk needs in the transport's record buffer.
  static constexpr std::uint32_t kBreakoutSize = 32768;

  OStrmMgr(svcxprt* transport, std::uint32_t chunkSize) : m_transport(transport), m_chunkSize(chunkSize) {}
  OStrmMgr(const OStrmMgr&) = default;
  OStrmMgr& operator=(const OStrmMgr&) = default;
  ~OStrmMgr() = default;

  // `pacing` is signalled when the transport may take the next chunk;
  // `abort` ends the stream.
  void open(HANDLE pacing, HANDLE abort) {
    m_pacingEvent = pacing;
    m_abortEvent = abort;
  }
  // Sends `data` as read replies of at most the chunk size each; the bytes
  // sent. Stops at the abort event, a failed wait or a failed send.
  std::uint32_t write(const char* data, std::uint32_t length);
  // Sends one reply of 32 768 zero bytes.
  std::uint32_t breakout();

 private:
  svcxprt* m_transport;
  std::uint32_t m_chunkSize;
  HANDLE m_pacingEvent = nullptr;
  HANDLE m_abortEvent = nullptr;
};
