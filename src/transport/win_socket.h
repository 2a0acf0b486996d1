#pragma once
// VSocket: the byte-level socket interface the transports read and write.
// WinSocket implements it over an agent's connected socket handed over by
// the host: sends through one of three senders chosen by settings, receives
// with a time-out that up to two extra events (the connection's abort and
// reconnect events) can interrupt, reported by throwing SocketError.
//
// A WinSocket is used by its connection's worker thread; OStrmMgr may send
// from another thread, since sends go through the socket's outbound queue
// (platform/winsock.h), which keeps frames whole and in order. The send
// time-out of the acknowledged sender is shared by the whole process and
// only grows.

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/winsock.h"

class VSocket {
 public:
  virtual ~VSocket() = default;
  virtual boost::shared_ptr<VSocket> accept() = 0;
  // Bytes accepted, 0 for an empty buffer, -1 on error (getLastError).
  virtual int send(unsigned char* data, unsigned len) = 0;
  // Bytes received (0: the peer closed), -1 on error or time-out.
  virtual int recv(unsigned char* data, unsigned len, std::uint32_t timeout) = 0;
  virtual int close() = 0;
  virtual int getLastError() = 0;
  // The peer's address as "a.b.c.d:port" for log lines; "unknown" when it
  // cannot be told.
  virtual std::string peerAddress() { return "unknown"; }
};

// An extra event interrupted a receive; `event` is the one that fired.
class SocketError {
 public:
  SocketError(const std::string& message, HANDLE event) : m_message(message), m_code(-65536), m_event(event) {}
  virtual ~SocketError() = default;

  const std::string& message() const { return m_message; }
  int code() const { return m_code; }
  HANDLE event() const { return m_event; }

 private:
  std::string m_message;
  int m_code;
  HANDLE m_event;
};

class WinSocket : public VSocket {
 public:
  typedef boost::shared_ptr<std::vector<HANDLE>> EventHandles;

  // Reads the sender settings and logs them.
  WinSocket();
  // Closes the socket it still holds (one its host closed already and whose
  // number went to another socket is left alone); forgets queued sends,
  // whose bytes still go out.
  ~WinSocket() override;
  WinSocket(const WinSocket&) = delete;
  WinSocket& operator=(const WinSocket&) = delete;

  // Adopts a connected socket (made non-blocking); false for INVALID_SOCKET
  // or a socket that cannot be selected.
  bool initialize(SOCKET s);
  int send(unsigned char* data, unsigned len) override;
  int recv(unsigned char* data, unsigned len, std::uint32_t timeout) override;
  // Closes the socket; the object then holds none. Always 1.
  int close() override;
  int getLastError() override { return m_lastError; }
  std::string peerAddress() override;
  // True while this object holds `s` and the number is still that socket.
  bool holds(SOCKET s) const { return s != INVALID_SOCKET && s == m_socket && stillHeld(); }
  // True when this object adopted `s` and no longer holds it: it closed it
  // (a receive left unfinished), so the number may be another socket's.
  bool lost(SOCKET s) const { return s != INVALID_SOCKET && s == m_adopted && !holds(s); }
  // This socket never listens: an empty pointer.
  boost::shared_ptr<VSocket> accept() override { return boost::shared_ptr<VSocket>(); }
  // Shares the extra events of receives (null entries are skipped; more
  // than two make recv fail).
  void setEventHandles(EventHandles& events) { m_eventHandles = events; }

  // Bytes a sender lets wait in the socket's outbound queue before a send
  // counts as "would block".
  static constexpr std::size_t kQueueBound = 16u << 20;
  // How long one piece of the acknowledged sender's wait lasts: the clock
  // of os_time::Source is read between pieces.
  static constexpr DWORD kAckWaitSliceMs = 10;

 private:
  typedef int (WinSocket::*Sender)(unsigned char* data, unsigned len);

  // A send of the completion-routine sender that may still be queued.
  struct SendRecord {
    platform::SendTicket ticket;  // 0: finished at once
    unsigned length;
    std::uint32_t sent;
  };

  int AckSend(unsigned char* data, unsigned len);
  int NoWaitSendCR(unsigned char* data, unsigned len);
  int NoWaitSend(unsigned char* data, unsigned len);
  // No buffer or no socket: last error 11004.
  bool cannotSend(const unsigned char* data);
  void CompletedSendRoutine(int error, std::uint32_t transferred, const SendRecord& record);
  // Runs the completion routine of every finished send (an alertable sleep).
  void runCompletions();
  void FillSocketEventsArray(std::vector<HANDLE>& events) const;
  void ClearBuffers();
  // Waits for a queued send of the acknowledged sender: true when done.
  bool waitForSend(WSAEVENT done, DWORD waitMs);
  // Closes the socket after a receive was left unfinished.
  void abandonReceive(int error, bool keepError, const char* format);

  // True while the descriptor `m_socket` is still the socket adopted.
  bool stillHeld() const;

  SOCKET m_socket = INVALID_SOCKET;
  SOCKET m_adopted = INVALID_SOCKET;  // kept after a close
  // The adopted socket's identity: its number may be closed by the host and
  // given to another socket.
  std::uint64_t m_device = 0;
  std::uint64_t m_inode = 0;
  int m_lastError = 0;
  EventHandles m_eventHandles;
  unsigned m_maxSendTimeout = 0;
  int m_senderUsesCR = 0;
  unsigned m_waitBetweenSends = 0;
  unsigned m_maxSendAttempts = 0;
  unsigned m_sendDelay = 0;
  unsigned m_sendQueue = 0;
  std::map<platform::SendTicket, WSAEVENT> m_buffers;  // queue sender: sends that may be pending
  std::vector<SendRecord> m_completions;               // completion-routine sender
  bool m_traceLog = false;
  Sender m_sender = nullptr;

  static constexpr unsigned s_sendTimeoutStep = 30;  // seconds
  static std::atomic<unsigned> s_sendTimeoutFactor;
};
