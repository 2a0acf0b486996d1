#pragma once
// SvrConnMgr: the server's packet layer of one agent connection. cmsend
// wraps a buffer into a numbered packet with CRCs and acknowledgement words,
// keeps it for resending and sends it; cmrecv receives one frame, acts on
// its words, drops duplicates and hands the payload over. After the agent
// reconnects on a new socket, cmackreconnrcvd and reconnSequence resume
// the conversation, resending what the agent missed (packet numbers -1, -2
// and -3 are the signals).
//
// One manager belongs to one connection record and is used by that
// connection's worker thread; other threads reach it only through the abort
// and reconnect events. cmsend, cmrecv, cmackconnrecvd, cmackreconnrcvd and
// reconnSequence never throw: they log, keep the code (getLastError) and
// return -1 (false).

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/lockable.h"
#include "transport/conn_mgr.h"
#include "transport/net_transport.h"
#include "transport/win_socket.h"

class SvrConnMgr : public ConnMgr {
 public:
  enum SvrState { Active = 0, WaitingForReconnect = 1, Ending = 2 };

  static constexpr unsigned long NEW_BRTP_VERSION = 2;
  // The largest frame, and so payload + header, of an agent connection.
  static constexpr int kFrameSize = 65536;

  // A lock offered to the hosts; this class never takes it.
  static OS::LockableImpl<OS::Traits::CriticalSection> m_Lock;

  SvrConnMgr();
  ~SvrConnMgr() override = default;

  int cmsend(unsigned* socket, char* data, int length, int, int outOfBand, bool* carriesRequest, int slot,
             int) override;
  int cmrecv(unsigned* socket, char* buffer, int room, int, int* emptyPacket, int, int slot) override;
  bool cmreconnect(unsigned* newSocket, unsigned* socket) override;
  // Stores the first message of a new connection in the receive store.
  int cmackconnrecvd(char* data, int length);
  // Answers the agent's first message on a new socket (its payload echoed
  // under -1). The echo goes out under the session key, block by block: the
  // blocks of it that read as a packet header are remembered, so that a peer
  // cannot send them back as packets of its own.
  int cmackreconnrcvd(unsigned socket, char* data, int length);
  // Resumes the agent; `*data` may then name the payload of a packet the
  // agent sent again, owned by the receive store: copy it before receiving.
  // The first packet must show the session key: a -1 signal (what an echo
  // gives back) or a header the server echoed is refused.
  bool reconnSequence(unsigned socket, char** data, int* length);

  // Reconnections that have not shown the session key, at most this many
  // per session within a minute; more hand-overs are refused.
  static constexpr std::size_t kMaxReconnectionsPerMinute = 10;
  // Header-shaped blocks echoed in one session, at most this many; a first
  // message that would pass it is refused.
  static constexpr std::size_t kMaxEchoedHeaders = 4096;
  // Counts a reconnection from `peer` (logged); false, and logged, when the
  // session had its bound of unproved reconnections in the last minute.
  bool admitReconnection(const std::string& peer);

  // The agent's socket while a reconnection has not yet shown the session
  // key: it stays open, and is taken back (with the connection's state) if
  // the reconnection fails.
  void keepStanding(unsigned socket, const boost::shared_ptr<WinSocket>& winSocket);
  bool hasStanding() const { return m_standing.socket != kNoSocket; }
  // Puts the standing socket back on the transport as it was; its number.
  unsigned restoreStanding();
  // Forgets the standing socket after a proved reconnection; its number, for
  // the caller to close (kNoSocket when none).
  unsigned dropStanding();
  static constexpr unsigned kNoSocket = ~0u;

  bool setBrtpVersion(unsigned long version);
  bool clrBrtpVersion();
  unsigned long getBrtpVersion() const;

  unsigned inactivityTimeout();
  bool isLastActivityTimeoutExpired();
  bool isIdleTimeoutExpired();
  void idleStartTime(std::int64_t seconds) { m_idleStartTime = seconds; }
  std::int64_t idleStartTime() const { return m_idleStartTime; }
  // The wait of one receive: attempts x time per attempt, else 120 s.
  std::uint32_t receiveTimeout() const;

  void updateTransport(const boost::shared_ptr<VSocket>& socket);
  void setTransport(const boost::shared_ptr<NetTransport>& transport) { m_transport = transport; }
  void setWinSocket(const boost::shared_ptr<WinSocket>& socket) { m_winSocket = socket; }
  const boost::shared_ptr<WinSocket>& getWinSocket() const { return m_winSocket; }
  void setReconnectEvent(HANDLE event) { m_reconnectEvent = event; }
  HANDLE getReconnectEvent() const { return m_reconnectEvent; }
  void setAbortEvent(HANDLE event) { m_abortEvent = event; }
  HANDLE getAbortEvent() const { return m_abortEvent; }
  void setState(SvrState state) { m_state = state; }
  SvrState getState() const { return m_state; }
  int getLastError() const { return m_lastError; }
  const PacketHdrParams& hdrParams() const { return m_hdrParams; }

  // Seconds since 1970 by the clock of os_time::Source.
  static std::int64_t now();

 protected:
  void recvPck(unsigned socket, boost::shared_ptr<Packet>& out) override;
  int sendPck(unsigned socket, char* data, int length, int outOfBand, int slot) override;
  int chkRecvdErr(int result, int) override;
  void reconnOnClntSendFail(unsigned socket, char** data, int* length);
  void reconnOnClntRecvFail(unsigned socket, const boost::shared_ptr<Packet>& packet);

  void updateLastActivityTime() { m_lastActivityTime = now(); }
  std::int64_t lastActivityTime() const { return m_lastActivityTime; }

 private:
  // Builds a packet outside the stores, without words, and sends it.
  void sendUnstored(int number, const char* payload, int length, const char* failure);
  // Waits until `socket` is readable, at most 120 s of the os_time clock.
  bool waitReadable(unsigned socket);
  void switchDumps(bool on);
  // Logs a failure of a never-throwing call and keeps its code.
  void keepFailure(int code, int messageId, const std::string& text);
  // Remembers the header-shaped blocks of an echo frame (enciphered from
  // byte 4, block by block); raises when there would be too many.
  void rememberEchoedHeaders(const char* frame, int length);
  // Raises unless `packet`, the first after a reconnection, can only have
  // come from the agent.
  void checkShowsSessionKey(const Packet& packet) const;
  // The peer of the current socket, for log lines.
  std::string peerAddress() const;

  struct Standing {
    unsigned socket = kNoSocket;
    boost::shared_ptr<WinSocket> winSocket;
    SvrState state = Active;
    std::int64_t idleStartTime = 0;
    bool oobSimulation = false;
  };

  SvrState m_state = Active;
  HANDLE m_reconnectEvent = nullptr;
  HANDLE m_abortEvent = nullptr;
  unsigned m_dumpState = 0;
  boost::shared_ptr<NetTransport> m_transport;
  boost::shared_ptr<WinSocket> m_winSocket;
  std::list<unsigned long> m_brtpVersions;
  PacketHdrParams m_hdrParams;
  int m_lastError = 0;
  std::int64_t m_idleStartTime = 0;
  std::int64_t m_lastActivityTime;
  unsigned m_inactivityTimeout = 0;
  std::vector<char> m_frame;  // one receive frame
  std::unordered_set<std::uint64_t> m_echoedHeaders;
  std::deque<std::int64_t> m_unprovedReconnections;  // times, oldest first
  Standing m_standing;
};
