#pragma once
// ConnMgr: the direction-independent half of an agent connection's packet
// layer. It owns the stores of sent and received packets and runs the
// acknowledgement words both sides put into packet headers, pairs
// {state, number}:
//   1  the sender holds a third of the queue length or more; its last sent number
//   2  answers 1 with the answerer's last received number: the receiver
//      drops sent packets the other side has
//   3  answers 2 (number 0): the receiver drops received packets
// Each of two slots holds the words taken from the last received packet
// that carried any (to be answered) or prepared for the next send.
//
// One connection thread uses a manager; waitStates blocks it. Managers are
// not copyable.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "logging/performance_instance_counter.h"
#include "transport/generic_error.h"
#include "transport/packet_factory.h"

class ConnMgr;

// The pending words of one slot: whole pairs in network order.
class PBHdr {
 public:
  // A sent header can need more than the two pairs of old: answers to
  // several received pairs and the clean-up request.
  static constexpr int kMaxPairs = 8;

  explicit PBHdr(ConnMgr* owner) : m_owner(owner) {}

  // Appends a pair unless the state is 0; false when the record is full.
  bool add(std::uint32_t state, std::uint32_t number);
  // The pairs in host order and their count.
  void get(int& count, std::uint32_t pairs[][2]) const;
  const char* words() const { return reinterpret_cast<const char*>(m_pairs); }
  int length() const { return static_cast<int>(m_used); }
  ConnMgr* owner() const { return m_owner; }

 private:
  unsigned char m_pairs[kMaxPairs * 8] = {};
  std::uint32_t m_used = 0;  // bytes, a multiple of 8
  ConnMgr* m_owner;
};

class ConnMgr {
 public:
  class Error : public GenericError {
   public:
    Error() : GenericError("ConnMgr", -65536) {}
    explicit Error(int code) : GenericError("", code) {}
    explicit Error(const std::string& text) : GenericError("ConnMgr: " + text, -65536) {}
    explicit Error(const char* text) : Error(std::string(text)) {}
    Error(const std::string& text, int code) : GenericError(text, code) {}
    explicit Error(const GenericError& other) : GenericError(other) {}
  };

  // Failure codes kept by the server connection manager.
  static constexpr int kGeneralError = -65536;
  static constexpr int kSendError = -65535;
  static constexpr int kRecvError = -65534;
  static constexpr int kRecvTimeout = -65531;
  static constexpr int kFatalError = -65530;

  ConnMgr();
  virtual ~ConnMgr();
  ConnMgr(const ConnMgr&) = delete;
  ConnMgr& operator=(const ConnMgr&) = delete;

  virtual int cmsend(unsigned* socket, char* data, int length, int, int outOfBand, bool* carriesRequest, int slot,
                     int) = 0;
  // `room` is what `buffer` holds; a larger payload is refused.
  virtual int cmrecv(unsigned* socket, char* buffer, int room, int, int* emptyPacket, int, int slot) = 0;
  virtual bool cmreconnect(unsigned* newSocket, unsigned* socket) = 0;

  // 0 for an empty slot, else the state of its first pair of state 1 or 2 (0: none).
  int getPBHdrStat(int slot) const;
  bool isAddOnHdr(int slot) const;
  // Sends slot 0's words, if any, in a header-only packet under the last
  // sent number (not stored).
  void sendStandaloneOOBPck(unsigned* socket);
  void reset();
  int print(char* buffer) const;
  void incNumberOfReconn(bool afterRecvFailure);
  void setReconnectionPerformanceCounter(const SharedPerformanceInstanceCounter& counter);

  int sendFailRecon() const { return m_sendFailRecon; }
  int recvFailRecon() const { return m_recvFailRecon; }
  void startOOBSimulation() { m_oobSimulation = true; }
  void endOOBSimulation() { m_oobSimulation = false; }
  bool getResumed() const { return m_resumed; }
  void setResumed(bool resumed) { m_resumed = resumed; }
  bool isBackup() const { return m_backup; }
  void setBackup(bool backup) { m_backup = backup; }
  int getReconnAttempts() const { return m_reconnAttempts; }
  void setReconnAttempts(int attempts) { m_reconnAttempts = attempts; }
  int getReconnTimeout() const { return m_reconnTimeout; }
  void setReconnTimeout(int timeout) { m_reconnTimeout = timeout; }

  const boost::shared_ptr<PacketFactory>& sendMap() const { return m_sendMap; }
  const boost::shared_ptr<PacketFactory>& recvMap() const { return m_recvMap; }

 protected:
  virtual void recvPck(unsigned socket, boost::shared_ptr<Packet>& out) = 0;
  virtual int sendPck(unsigned socket, char* data, int length, int outOfBand, int slot) = 0;
  virtual int chkRecvdErr(int result, int) = 0;

  void createSendPBHdr(bool* carriesRequest, int slot);
  // Received words that are not whole pairs or pass kMaxPairs throw
  // Error(kRecvError): nothing past the record may be written.
  void createRecvPBHdr(const boost::shared_ptr<Packet>& packet, int slot);
  void waitStates(unsigned long number);
  void cleanSendMap(unsigned long number);
  void cleanRecvMap();

  std::unique_ptr<PBHdr>& slotRecord(int slot);
  const std::unique_ptr<PBHdr>& slotRecord(int slot) const;

  std::unique_ptr<PBHdr> m_pbHdr[2];
  bool m_oobSimulation = false;
  bool m_resumed = false;
  int m_sendFailRecon = 0;
  int m_recvFailRecon = 0;
  bool m_backup = true;
  int m_reconnAttempts = 1;
  int m_reconnTimeout = 60000;
  boost::shared_ptr<PacketFactory> m_sendMap;
  boost::shared_ptr<PacketFactory> m_recvMap;
  std::shared_ptr<PerformanceCounterGroupInstance> m_perfCounter;
  unsigned m_perfCounterType = 47;
};
