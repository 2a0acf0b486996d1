#pragma once
// The six messages of the connection handshake, the field writer and reader
// they share, and the first key. A message is one transport frame: a 32-bit
// big-endian total length counting itself, then its fields back to back.
// Texts travel as a 32-bit big-endian count and the bytes (variable) or as
// exactly n bytes, zero-filled or cut (fixed); numbers travel as "%04u"
// text, as a 4-byte fixed text (60000 goes as 6000) or a variable text.
// Every class writes and reads itself, so either end can use it.

#include <cstdint>
#include <string>

#include "transport/handshake.h"

namespace Handshake {

class MessageSerializer {
 public:
  // Reads or writes the frame at `buffer`, never past `capacity` bytes. A
  // writer starts the length word at 4.
  MessageSerializer(char* buffer, bool writing, unsigned capacity = 500);
  explicit MessageSerializer(const char* buffer, unsigned capacity = 500);
  virtual ~MessageSerializer() = default;

  // The total length in the length word.
  unsigned getLength() const;
  // A variable text (length -1; null writes the count 0) or a fixed text of
  // `length` bytes; the length word grows by what was written.
  bool writeString(const char* text, int length = -1);
  bool writeNumber(std::uint32_t value);
  // Into `destination` (room for `capacity` bytes, terminator included),
  // terminated; false for a field that does not fit or runs past the
  // message's total length.
  bool readString(char* destination, unsigned capacity, int length = -1);
  bool readNumber(std::uint32_t& value);
  bool readString(std::string& text);

 private:
  // The end of what may be read: the total length, never past the capacity.
  std::uint64_t readLimit() const;
  bool writeBytes(const void* data, unsigned length);

  unsigned char* m_buffer;
  unsigned m_position;
  unsigned m_capacity;
  bool m_writing;
};

// The key of messages 2 and 3: the shared 20-character constant (setting
// "HandshakeKeyConstant") and the 12 characters of the agent text that
// start at its ninth.
class SecretKey {
 public:
  explicit SecretKey(const char* source);
  virtual ~SecretKey() = default;
  const char* getKey() const { return m_key; }

 private:
  char m_source[31] = {};
  char m_key[101] = {};
};

// Agent to vault, in clear: 30 bytes of agent text, the agent's version as
// seven digits, 22 random bytes and the flag 1.
class Message1 : public DataBlock {
 public:
  explicit Message1(const boost::shared_ptr<HSContext>& context);
  virtual void initialize(const char* versionText);
  unsigned serialize(char* buffer) override;
  bool deserialize(const char* buffer) override;
  // 6000 for an agent of version 6 or later, 0 otherwise or for a first
  // field that cannot be read. `message` holds the frame its length word
  // gives, up to 500 bytes.
  static int getFirstMessageRPCVersion(const char* message);

  const char* getAgentText() const { return m_agentText; }
  const char* getVersionText() const { return m_versionText; }
  std::int32_t getFlag() const { return m_flag; }

 private:
  char m_agentText[31] = {};
  char m_versionText[51] = {};
  std::int32_t m_flag = 1;
};

// A message of one variable text of at most Capacity - 1 bytes.
template <unsigned Capacity>
class OneTextMessage : public DataBlock {
 public:
  using DataBlock::DataBlock;
  // Copied when the message has a context and the text is not null.
  virtual void initialize(const char* text);
  unsigned serialize(char* buffer) override;
  bool deserialize(const char* buffer) override;
  const char* getText() const { return m_text; }

 private:
  char m_text[Capacity] = {};
};

// Vault to agent under the first key: the vault's version text.
class Message2 : public OneTextMessage<51> {
 public:
  using OneTextMessage::OneTextMessage;
};

// Agent to vault under the first key: who the agent is.
class Message3 : public DataBlock {
 public:
  using DataBlock::DataBlock;
  virtual void initialize(const char* agentVersion, const char* secondText, const char* accountName,
                          const char* userName, std::int32_t proposedNumber);
  unsigned serialize(char* buffer) override;
  bool deserialize(const char* buffer) override;

  const char* getAgentVersion() const { return m_agentVersion; }
  const char* getSecondText() const { return m_secondText; }
  const char* getAccountName() const { return m_accountName; }
  const char* getUserName() const { return m_userName; }
  const char* getPassword() const { return m_password; }
  const char* getFiller() const { return m_filler; }
  std::int32_t getProposedNumber() const { return m_proposedNumber; }
  std::int32_t getFillerNumber() const { return m_fillerNumber; }

 private:
  char m_agentVersion[51] = {};
  char m_secondText[51] = {};
  char m_accountName[51] = {};
  char m_userName[51] = {};
  char m_password[51] = {};
  char m_filler[31] = {};
  std::int32_t m_proposedNumber = 0;
  std::int32_t m_fillerNumber = 0;
};

// Vault to agent under the user's password: the challenge and the next key.
class Message4 : public DataBlock {
 public:
  using DataBlock::DataBlock;
  virtual void initialize();
  unsigned serialize(char* buffer) override;
  bool deserialize(const char* buffer) override;

  const char* getChallenge() const { return m_challenge; }
  const char* getNextKey() const { return m_nextKey; }
  std::int32_t getFillerNumber() const { return m_fillerNumber; }

 private:
  char m_challenge[31] = {};
  char m_nextKey[51] = {};
  std::int32_t m_fillerNumber = 0;
};

// Agent to vault under the next key: the challenge sent back.
class Message5 : public OneTextMessage<31> {
 public:
  using OneTextMessage::OneTextMessage;
};

// Vault to agent under the next key: message 3's filler and the accepted number.
class Message6 : public DataBlock {
 public:
  using DataBlock::DataBlock;
  virtual void initialize(std::int32_t acceptedNumber, const char* text);
  unsigned serialize(char* buffer) override;
  bool deserialize(const char* buffer) override;
  const char* getText() const { return m_text; }
  std::int32_t getAcceptedNumber() const { return m_acceptedNumber; }

 private:
  char m_text[31] = {};
  std::int32_t m_acceptedNumber = 0;
};

}  // namespace Handshake
