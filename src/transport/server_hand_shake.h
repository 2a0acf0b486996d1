#pragma once
// The vault's side of the connection handshake. The host builds a
// ServerHSContext with the connection's encrypted transport and the agent's
// message 1 (it arrives with the handed-over connection), builds this
// handshake on it and calls authenticate once:
//   1 the agent knows its user's password; the next key is left on the
//     transport, the accepted number in getAcceptedNumber(), who the agent
//     is in getMessage3();
//   2 message 1 is malformed; 0 message 3 or 5 cannot be decoded;
//  -1 any other failure, an unknown account or user and an agent too old
//     among them (message 4 then never leaves: the next key never travels
//     unenciphered).
// A database failure is raised as VaultUtilities::Error "HANDSHAKE: ...".

#include <boost/shared_ptr.hpp>
#include <string>

#include "transport/handshake.h"
#include "transport/handshake_messages.h"

namespace Handshake {

// The vault's version text sent in message 2 (D.DD.DDDD).
extern const char kVaultVersionText[];

class ServerHandShake : public HandShake {
 public:
  explicit ServerHandShake(const boost::shared_ptr<HSContext>& context);
  // Wipes the password and the next key.
  ~ServerHandShake() override;

  const Message3& getMessage3() const { return m_message3; }

 private:
  friend class ServerHandShakeStep1;
  friend class ServerHandShakeStep2;
  friend class ServerHandShakeStep3;
  friend class ServerHandShakeStep4;
  friend class ServerHandShakeStep5;
  friend class ServerHandShakeStep6;

  // The user's password from the vault database; empty for an unknown
  // account or user.
  std::string retrieveUserPassword(const char* accountName, const char* userName);
  // The agent's address for log lines.
  std::string peerAddress() const;
  // Logs one refused handshake of message 3's account and user: `reason`,
  // never the texts exchanged.
  void logRefusal(const char* reason) const;

  Message1 m_message1;
  Message2 m_message2;
  Message3 m_message3;
  Message4 m_message4;
  Message5 m_message5;
  Message6 m_message6;
  char m_password[51] = {};
  char m_nextKey[51] = {};
};

// Each step finds its handshake through the context; -1 when it cannot.
class ServerHandShakeStep : public HSStep {
 public:
  using HSStep::HSStep;

 protected:
  ServerHandShake* handShake() const;
  ServerHSContext* serverContext() const;
};

class ServerHandShakeStep1 : public ServerHandShakeStep {
 public:
  ServerHandShakeStep1(const boost::shared_ptr<HSContext>& context, DataBlock* block);
  int prepareReceive() override;
  int receiveBlock() override;
  int check() override;
};

class ServerHandShakeStep2 : public ServerHandShakeStep {
 public:
  ServerHandShakeStep2(const boost::shared_ptr<HSContext>& context, DataBlock* block);
  int prepareSend() override;
};

class ServerHandShakeStep3 : public ServerHandShakeStep {
 public:
  // Reads "SupportObsoleteAgents" once.
  ServerHandShakeStep3(const boost::shared_ptr<HSContext>& context, DataBlock* block);
  int prepareReceive() override;
  int check() override;

 private:
  std::uint32_t m_obsoleteAgentsAllowed = 0;
};

class ServerHandShakeStep4 : public ServerHandShakeStep {
 public:
  ServerHandShakeStep4(const boost::shared_ptr<HSContext>& context, DataBlock* block);
  int prepareSend() override;
};

class ServerHandShakeStep5 : public ServerHandShakeStep {
 public:
  ServerHandShakeStep5(const boost::shared_ptr<HSContext>& context, DataBlock* block);
  // Every way this step fails (wrong password, no answer) leaves a line.
  int run() override;
  int prepareReceive() override;
  int check() override;
};

class ServerHandShakeStep6 : public ServerHandShakeStep {
 public:
  ServerHandShakeStep6(const boost::shared_ptr<HSContext>& context, DataBlock* block);
  int prepareSend() override;
};

}  // namespace Handshake
