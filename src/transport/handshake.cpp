/*
 * Runs a handshake as a list of steps, each pairing a scenario with a data block.
 * HandShake::authenticate calls the steps in order, a step hands itself to its scenario, and the
 * scenario calls back into the step to prepare, transfer and check. Blocks reach the transport
 * through the shared context. A result of 1 means go on; any other value ends the run and becomes
 * its result.
 */
#include "transport/handshake.h"

#include <cstring>
#include <exception>
#include <memory>

#include "foundation/error.h"
#include "logging/log_show.h"

namespace Handshake {

DataBlock::DataBlock(const boost::shared_ptr<HSContext>& context) : ContextContainer(context) {
  std::memset(m_key, 0, sizeof m_key);
}

void DataBlock::setEncryptionKey(const char* key) {
  // Clearing first gives a null key a zeroed buffer and keeps the last byte as terminator; a
  // longer key is cut to fit.
  std::memset(m_key, 0, sizeof m_key);
  if (key != nullptr) std::strncpy(m_key, key, sizeof m_key - 1);
}

boost::shared_ptr<NetTransport> DataBlock::getTransport() {
  const boost::shared_ptr<HSContext>& context = getContext();
  if (!context || !context->transport) return boost::shared_ptr<NetTransport>();
  if (isEncrypted()) {
    // The context's transport is shared, so this block's key is set again before each use.
    context->transport->setEncryptionKey(m_key);
    return context->transport;
  }
  // A plain block goes straight to the inner transport, past the cipher.
  return context->transport->getNetTransport();
}

HSSendResultType DataBlock::send() {
  const boost::shared_ptr<NetTransport> transport = getTransport();
  if (!transport) return HS_NOT_SENT;
  std::unique_ptr<char[]> buffer(new char[getMaxBufferLength()]());
  const unsigned length = serialize(buffer.get());
  // serialize reports failure as -1 in an unsigned, which must be caught before it is taken for a
  // length.
  if (length == static_cast<unsigned>(-1)) return HS_NOT_SENT;
  const int sent = transport->tcpSend(buffer.get(), length);
  return sent >= 0 && static_cast<unsigned>(sent) == length ? HS_SENT : HS_NOT_SENT;
}

HSRecvResultType DataBlock::recv() {
  const boost::shared_ptr<NetTransport> transport = getTransport();
  // Nothing to read from counts as a failed receive, not as a decoded message.
  if (!transport) return HS_RECV_FAILED;
  std::unique_ptr<char[]> buffer(new char[getMaxBufferLength()]());
  if (transport->tcpRecv(buffer.get(), getMaxBufferLength(), getTimeout()) < 1) return HS_RECV_FAILED;
  return deserialize(buffer.get()) ? HS_RECEIVED : HS_NOT_DECODED;
}

// Stops at the first result other than 1, so check sees a block only after it was received and
// decoded. A null step counts as success.
int ReceiverScenario::run(HSStep* step) {
  if (step == nullptr) return 1;
  int result = step->prepareReceive();
  if (result != 1) return result;
  result = step->receiveBlock();
  if (result != 1) return result;
  return step->check();
}

int SenderScenario::run(HSStep* step) {
  if (step == nullptr) return 1;
  const int result = step->prepareSend();
  if (result != 1) return result;
  return step->sendBlock();
}

HSStep::HSStep(const boost::shared_ptr<HSContext>& context, StepScenario* scenario, DataBlock* block)
    : ContextContainer(context), m_block(block), m_scenario(scenario) {}

HSStep::~HSStep() {
  try {
    // The step owns its scenario but does not delete the block here.
    delete m_scenario;
  } catch (const std::exception& e) {
    log_show(1, 4099, "Error in Handshake::HSStep::~HSStep: %s", e.what());
  } catch (...) {
    log_show(1, 4099, "Unknown error in Handshake::HSStep::~HSStep");
  }
}

int HSStep::run() { return m_scenario == nullptr ? -1 : m_scenario->run(this); }

int HSStep::receiveBlock() {
  DataBlock* block = dataBlock();
  if (block == nullptr) return -1;
  switch (block->recv()) {
    case HS_RECEIVED:
      return 1;
    // 0 keeps a message that arrived but could not be decoded apart from a failed transfer, which
    // gives -1.
    case HS_NOT_DECODED:
      return 0;
    default:
      return -1;
  }
}

int HSStep::sendBlock() {
  DataBlock* block = dataBlock();
  if (block == nullptr) return -1;
  return block->send() == HS_SENT ? 1 : -1;
}

HandShake::~HandShake() {
  try {
    // The handshake owns its steps; each pointer is nulled once its step is gone.
    for (HSStep*& step : m_steps) {
      delete step;
      step = nullptr;
    }
    m_steps.clear();
  } catch (const std::exception& e) {
    log_show(1, 4099, "Error in Handshake::HandShake::~HandShake: %s", e.what());
  } catch (...) {
    log_show(1, 4099, "Unknown error in Handshake::HandShake::~HandShake");
  }
}

int HandShake::authenticate() {
  // Without this check an empty list would fall through the loop and count as authenticated.
  if (m_steps.empty()) return HS_AUTH_FAILED;
  try {
    for (HSStep* step : m_steps) {
      // Set before every step, so the context points to this handshake while the step runs.
      if (getContext()) getContext()->handShake = this;
      const int result = step->run();
      if (result != 1) return result;
    }
    return HS_AUTHENTICATED;
  } catch (const VaultUtilities::Error& e) {
    // Module and error ids are kept and only the text gains a prefix; other exceptions become a
    // plain failure below.
    throw VaultUtilities::Error(e.getModuleId(), e.getErrorId(), std::string("HANDSHAKE: ") + e.what());
  } catch (...) {
    return HS_AUTH_FAILED;
  }
}

}  // namespace Handshake
