#pragma once
// The connection handshake's machinery: a context shared by the handshake,
// its steps and its data blocks (the transport lives there); a data block
// per message that serialises itself and moves under its own key; a step
// per message that prepares, moves and checks its block; and the handshake
// that runs its steps in order. One connection's thread runs a handshake;
// nothing is locked.

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "transport/encrypted_transport.h"

namespace Handshake {

enum HSSendResultType { HS_SENT = 0, HS_NOT_SENT = 2 };
enum HSRecvResultType { HS_RECEIVED = 0, HS_RECV_FAILED_1 = 1, HS_RECV_FAILED = 2, HS_NOT_DECODED = 3 };
enum HSAuthResultType { HS_AUTH_FAILED = -1, HS_AUTH_UNDECODABLE = 0, HS_AUTHENTICATED = 1 };

class HandShake;

class HSContext : private boost::noncopyable {
 public:
  virtual ~HSContext() = default;
  // The host's own object; the handshake never reads it.
  boost::shared_ptr<void> hostData;
  // Set by authenticate before each step; not owned.
  HandShake* handShake = nullptr;
  boost::shared_ptr<EncryptedTransport> transport;
};

class ServerHSContext : public HSContext {
 public:
  // Message 1 as it arrived with the handed-over connection, length word
  // included; not owned.
  const char* firstMessage = nullptr;
};

class ContextContainer {
 public:
  explicit ContextContainer(const boost::shared_ptr<HSContext>& context) : m_context(context) {}
  ContextContainer(const ContextContainer& other) = default;
  virtual ~ContextContainer() = default;
  const boost::shared_ptr<HSContext>& getContext() const { return m_context; }

 private:
  boost::shared_ptr<HSContext> m_context;
};

// One message. An empty key sends it over the plain inner transport.
class DataBlock : public ContextContainer, private boost::noncopyable {
 public:
  explicit DataBlock(const boost::shared_ptr<HSContext>& context);
  ~DataBlock() override = default;

  // The size of every send and receive buffer: the largest message.
  virtual unsigned getMaxBufferLength() const { return 500; }
  // Receive time-out in milliseconds.
  virtual std::uint32_t getTimeout() const { return 120000; }
  // The whole frame into `buffer` (length word included): its length, or
  // (unsigned)-1 when a field cannot be written.
  virtual unsigned serialize(char* buffer) = 0;
  // True when every field could be read from the frame in `buffer`.
  virtual bool deserialize(const char* buffer) = 0;

  const char* getEncryptionKey() const { return m_key; }
  bool isEncrypted() const { return m_key[0] != '\0'; }
  // Null clears the key; a text over 99 characters is cut.
  void setEncryptionKey(const char* key);

  HSSendResultType send();
  HSRecvResultType recv();

 protected:
  // The encrypted transport keyed with this block's key, or its plain inner
  // transport when the block has no key; empty without one. The key stays
  // set on the shared transport afterwards.
  boost::shared_ptr<NetTransport> getTransport();

 private:
  char m_key[100];
};

class HSStep;

class StepScenario : private boost::noncopyable {
 public:
  virtual ~StepScenario() = default;
  virtual int run(HSStep* step) = 0;
};

// prepareReceive, receiveBlock, check; the first result that is not 1.
class ReceiverScenario : public StepScenario {
 public:
  int run(HSStep* step) override;
};

// prepareSend, sendBlock; the first result that is not 1.
class SenderScenario : public StepScenario {
 public:
  int run(HSStep* step) override;
};

// One step. Results: 1 goes on, anything else ends the handshake with it.
class HSStep : public ContextContainer, private boost::noncopyable {
 public:
  // Owns `scenario`; `block` belongs to the handshake.
  HSStep(const boost::shared_ptr<HSContext>& context, StepScenario* scenario, DataBlock* block);
  ~HSStep() override;

  virtual int run();
  virtual int prepareReceive() { return 1; }
  virtual int receiveBlock();
  virtual int check() { return 1; }
  virtual int prepareSend() { return 1; }
  virtual int sendBlock();
  virtual DataBlock* dataBlock() { return m_block; }

 private:
  DataBlock* m_block;
  StepScenario* m_scenario;
};

class HandShake : public ContextContainer, private boost::noncopyable {
 public:
  explicit HandShake(const boost::shared_ptr<HSContext>& context) : ContextContainer(context) {}
  // Deletes the steps.
  ~HandShake() override;

  // 1 when every step went on; otherwise the ending step's result, -1 for
  // no steps or any exception but VaultUtilities::Error, which is raised
  // again with "HANDSHAKE: " before its text.
  int authenticate();

  std::int32_t getAcceptedNumber() const { return m_acceptedNumber; }
  void setAcceptedNumber(std::int32_t number) { m_acceptedNumber = number; }

 protected:
  std::vector<HSStep*>& steps() { return m_steps; }

 private:
  std::int32_t m_acceptedNumber = 0;
  std::vector<HSStep*> m_steps;
};

}  // namespace Handshake
