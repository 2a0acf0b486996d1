/*
 * Runs the vault's side of a six-message handshake as six steps that alternate between receiving
 * and sending. ServerHandShake owns the messages and the two keys, and each step finds them
 * through the handShake pointer in the shared context. The steps must run in order, because each
 * takes its key from an earlier one: the agent text of message 1 keys messages 2 and 3, the
 * password of the user named in message 3 keys message 4, and the next key carried by message 4
 * keys messages 5 and 6.
 */
#include "transport/server_hand_shake.h"

#include <cstring>
#include <exception>
#include <memory>

#include <openssl/crypto.h>

#include "database/database_interfaces.h"
#include "foundation/error.h"
#include "foundation/printable_text.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "transport/version.h"

namespace Handshake {

// The extern declaration in the header gives this const array external linkage; without it the
// name would be local to this translation unit.
const char kVaultVersionText[] = "7.00.1000";

namespace {

// These two tag the log lines and the errors raised here alike, except that the settings failures
// in step 3's constructor are logged under module 1.
const int kModule = 42;
const unsigned kMessageId = 4099;

// Names arrive from agents not yet authenticated: shown escaped, they
// cannot forge log lines.
using VaultUtilities::printableText;

// Zero-fills the whole buffer and copies at most capacity - 1 characters, so the result is
// terminated even when cut: a 60-character source in a 51-byte buffer keeps 50. The source must
// not be null and the capacity must be at least 1, since 0 - 1 would wrap.
void setText(char* destination, std::size_t capacity, const char* source) {
  std::memset(destination, 0, capacity);
  std::memcpy(destination, source, strnlen(source, capacity - 1));
}

}  // namespace

// ---- The handshake ----

ServerHandShake::ServerHandShake(const boost::shared_ptr<HSContext>& context)
    : HandShake(context),
      m_message1(context),
      m_message2(context),
      m_message3(context),
      m_message4(context),
      m_message5(context),
      m_message6(context) {
  // The push order is the protocol order. Each step is bound to the message member it fills or
  // sends.
  steps().reserve(6);
  steps().push_back(new ServerHandShakeStep1(context, &m_message1));
  steps().push_back(new ServerHandShakeStep2(context, &m_message2));
  steps().push_back(new ServerHandShakeStep3(context, &m_message3));
  steps().push_back(new ServerHandShakeStep4(context, &m_message4));
  steps().push_back(new ServerHandShakeStep5(context, &m_message5));
  steps().push_back(new ServerHandShakeStep6(context, &m_message6));
}

ServerHandShake::~ServerHandShake() {
  // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(m_password, sizeof m_password);
  OPENSSL_cleanse(m_nextKey, sizeof m_nextKey);
}

// Turns a missing context, transport or socket, and an exception too, into "unknown". Step 5 logs
// a refusal while another exception is in flight, and a throw from here would replace it.
std::string ServerHandShake::peerAddress() const {
  try {
    const boost::shared_ptr<HSContext>& context = getContext();
    boost::shared_ptr<VSocket> socket = context && context->transport ? context->transport->getSocket() : nullptr;
    return socket ? socket->peerAddress() : std::string("unknown");
  } catch (...) {
    return "unknown";
  }
}

void ServerHandShake::logRefusal(const char* reason) const {
  log_show(kModule, kMessageId, "Handshake refused for Account:'%s', User:'%s' from %s: %s",
           printableText(m_message3.getAccountName()).c_str(), printableText(m_message3.getUserName()).c_str(),
           peerAddress().c_str(), reason);
}

// An empty result means the handshake is to be refused, while an exception means that the database
// failed. Callers must keep the two apart.
std::string ServerHandShake::retrieveUserPassword(const char* accountName, const char* userName) {
  std::string password;
  try {
    // Declared before the application object, so the factory is destroyed after what it created.
    std::unique_ptr<DatabaseInterfaces::VaultInfoFactory> factory(DatabaseInterfaces::getVaultInfoFactoryInstance(true));
    // A missing factory also leaves this null, so the single test below covers both failures.
    std::unique_ptr<DatabaseInterfaces::ApplicationInterface> application(
        factory ? factory->createApplicationInterface() : nullptr);
    if (!application) throw VaultUtilities::Error(kModule, kMessageId, std::string("Cannot get DB Application Interface"));
    // The escaped copies are for log lines only; the lookups use the names as they arrived.
    const std::string account = printableText(accountName), user = printableText(userName);
    DataObjects::VaultAccountDataObject accountRecord;
    if (!application->findVaultAccount(accountName, accountRecord)) {
      log_show(kModule, kMessageId, "Handshake attempt by non-existing Account:'%s', User:'%s' from %s",
               account.c_str(), user.c_str(), peerAddress().c_str());
      return password;
    }
    if (accountRecord.isActive == 0) {
      log_show(kModule, kMessageId, "Handshake attempt by a DISABLED Account:'%s'", account.c_str());
    }
    DataObjects::UserDataObject userRecord;
    if (!application->findAccountUser(accountRecord.id, userName, userRecord)) {
      log_show(kModule, kMessageId, "Handshake attempt by non-existing user:'%s' of account:'%s' from %s", user.c_str(),
               account.c_str(), peerAddress().c_str());
      return password;
    }
    if (userRecord.isActive == 0) log_show(kModule, kMessageId, "Handshake attempt by a DISABLED User:'%s'", user.c_str());
    password = userRecord.password;
    // The record's copy is wiped as soon as password holds the text.
    OPENSSL_cleanse(&userRecord.password[0], userRecord.password.size());
    // logRefusal takes the names from message 3, not from the arguments; step 3 passes those same
    // names.
    if (password.empty()) logRefusal("the user has no password");
  } catch (const VaultUtilities::Error&) {
    // Keeps an Error's own text; the handlers below turn other exceptions into the same type, so
    // callers have one type to expect.
    throw;
  } catch (const std::exception& e) {
    throw VaultUtilities::Error(kModule, kMessageId, std::string(e.what()));
  } catch (...) {
    throw VaultUtilities::Error(kModule, kMessageId, std::string("internal error retrieving user password"));
  }
  return password;
}

// ---- Steps ----

ServerHandShake* ServerHandShakeStep::handShake() const {
  // Null when the context is missing or its handShake is not a ServerHandShake, so a step must
  // test the result before using it.
  return getContext() ? dynamic_cast<ServerHandShake*>(getContext()->handShake) : nullptr;
}

ServerHSContext* ServerHandShakeStep::serverContext() const {
  return dynamic_cast<ServerHSContext*>(getContext().get());
}

ServerHandShakeStep1::ServerHandShakeStep1(const boost::shared_ptr<HSContext>& context, DataBlock* block)
    : ServerHandShakeStep(context, new ReceiverScenario, block) {}

// receiveBlock does not test firstMessage again and relies on this check having passed.
int ServerHandShakeStep1::prepareReceive() {
  ServerHSContext* context = serverContext();
  return context != nullptr && context->firstMessage != nullptr ? 1 : -1;
}

// Message 1 came with the connection: it is decoded, never received.
int ServerHandShakeStep1::receiveBlock() {
  ServerHSContext* context = serverContext();
  if (context == nullptr || dataBlock() == nullptr) return -1;
  dataBlock()->deserialize(context->firstMessage);
  return 1;
}

// The text must be exactly 30 characters: 29 or 31 gives 2, the result for a malformed message 1.
// This comes before the text is used to key messages 2 and 3.
int ServerHandShakeStep1::check() {
  ServerHandShake* h = handShake();
  if (h == nullptr) return -1;
  return std::strlen(h->m_message1.getAgentText()) == 30 ? 1 : 2;
}

ServerHandShakeStep2::ServerHandShakeStep2(const boost::shared_ptr<HSContext>& context, DataBlock* block)
    : ServerHandShakeStep(context, new SenderScenario, block) {}

int ServerHandShakeStep2::prepareSend() {
  ServerHandShake* h = handShake();
  if (h == nullptr) return -1;
  h->m_message2.initialize(kVaultVersionText);
  h->m_message2.setEncryptionKey(SecretKey(h->m_message1.getAgentText()).getKey());
  return 1;
}

ServerHandShakeStep3::ServerHandShakeStep3(const boost::shared_ptr<HSContext>& context, DataBlock* block)
    : ServerHandShakeStep(context, new ReceiverScenario, block) {
  try {
    // Read while the handshake is being built, so a changed setting applies from the next
    // handshake. A failed read counts as 0, which selects the stricter minimum version.
    unsigned value = 0;
    sys_getconfignum("SupportObsoleteAgents", &value, 0);
    m_obsoleteAgentsAllowed = value;
  } catch (const std::exception& e) {
    log_show(1, kMessageId, "Failed to retrieve the Registry Value in the Hand Shake Step 3: %s", e.what());
    m_obsoleteAgentsAllowed = 0;
  } catch (...) {
    log_show(1, kMessageId, "Failed to retrieve the Registry Value in the Hand Shake Step 3: Unknown Exception");
    m_obsoleteAgentsAllowed = 0;
  }
}

int ServerHandShakeStep3::prepareReceive() {
  ServerHandShake* h = handShake();
  if (h == nullptr) return -1;
  // The same derivation as in step 2, so messages 2 and 3 share one key.
  h->m_message3.setEncryptionKey(SecretKey(h->m_message1.getAgentText()).getKey());
  return 1;
}

int ServerHandShakeStep3::check() {
  ServerHandShake* h = handShake();
  if (h == nullptr) return -1;
  const Message3& m3 = h->m_message3;
  // With the setting at 0 an agent at 4.5 is refused; with a nonzero setting it passes, while 4.1
  // is refused either way. The test precedes the database lookup, so an outdated agent costs no
  // query.
  const Version minimum(m_obsoleteAgentsAllowed != 0 ? "4.2" : "5.0", false);
  if (Version(m3.getAgentVersion(), false).Compare(minimum) < 0) {
    log_show(kModule, kMessageId, "Attempting to connect with no longer supported Agent version: %s",
             printableText(m3.getAgentVersion()).c_str());
    return -1;
  }
  const std::string password = h->retrieveUserPassword(m3.getAccountName(), m3.getUserName());
  // Without a password message 4 would carry the next key under no key at all.
  if (password.empty()) return -1;
  // The buffer holds 50 characters and a terminator. setText would silently cut a longer password,
  // and message 4 would then be keyed with a text the agent does not have.
  if (password.size() > sizeof h->m_password - 1) {
    log_show(kModule, kMessageId, "The password of User:'%s' is longer than 50 characters; the handshake fails",
             printableText(m3.getUserName()).c_str());
    return -1;
  }
  setText(h->m_password, sizeof h->m_password, password.c_str());
  return 1;
}

ServerHandShakeStep4::ServerHandShakeStep4(const boost::shared_ptr<HSContext>& context, DataBlock* block)
    : ServerHandShakeStep(context, new SenderScenario, block) {}

int ServerHandShakeStep4::prepareSend() {
  ServerHandShake* h = handShake();
  if (h == nullptr) return -1;
  // Must come before getNextKey is read. The key is kept in m_nextKey for steps 5 and 6, and
  // enciphering under the password means the agent needs that password to read the challenge.
  h->m_message4.initialize();
  setText(h->m_nextKey, sizeof h->m_nextKey, h->m_message4.getNextKey());
  h->m_message4.setEncryptionKey(h->m_password);
  return 1;
}

ServerHandShakeStep5::ServerHandShakeStep5(const boost::shared_ptr<HSContext>& context, DataBlock* block)
    : ServerHandShakeStep(context, new ReceiverScenario, block) {}

// Wraps the inherited run only to log failures; results and exceptions reach the caller unchanged.
// The handshake is looked up before the try block because the handler needs it too.
int ServerHandShakeStep5::run() {
  ServerHandShake* h = handShake();
  int result = -1;
  try {
    result = ServerHandShakeStep::run();
  } catch (...) {
    if (h != nullptr) h->logRefusal("no answer to the challenge");
    throw;
  }
  if (result != 1 && h != nullptr)
    h->logRefusal(result == 0 ? "an answer that does not decode" : "a wrong answer to the challenge (wrong password?)");
  return result;
}

int ServerHandShakeStep5::prepareReceive() {
  ServerHandShake* h = handShake();
  if (h == nullptr) return -1;
  h->m_message5.setEncryptionKey(h->m_nextKey);
  return 1;
}

// The agent must return the challenge of message 4 exactly, which shows that it could open that
// message with the user's password.
int ServerHandShakeStep5::check() {
  ServerHandShake* h = handShake();
  if (h == nullptr) return -1;
  return std::strcmp(h->m_message5.getText(), h->m_message4.getChallenge()) == 0 ? 1 : -1;
}

ServerHandShakeStep6::ServerHandShakeStep6(const boost::shared_ptr<HSContext>& context, DataBlock* block)
    : ServerHandShakeStep(context, new SenderScenario, block) {}

int ServerHandShakeStep6::prepareSend() {
  ServerHandShake* h = handShake();
  if (h == nullptr) return -1;
  // The agent's proposal is accepted as it stands, and must be stored before the next line reads
  // it back for message 6.
  h->setAcceptedNumber(h->m_message3.getProposedNumber());
  h->m_message6.initialize(h->getAcceptedNumber(), h->m_message3.getFiller());
  h->m_message6.setEncryptionKey(h->m_nextKey);
  return 1;
}

}  // namespace Handshake
