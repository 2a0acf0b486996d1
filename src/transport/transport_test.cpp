/*
 * Checks the plain and the enciphering transport, the error text and the exact codes and counts
 * that failures carry. Most tests run on a scripted socket: a test feeds it bytes or failures,
 * calls the transport, then looks at what was sent or left unread. The enciphering tests stack an
 * outer transport on a plain one and share the socket and a counting cipher with it, so the
 * effects at each layer can be seen. The last test uses real loopback sockets and real ciphers
 * instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/coding.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/scripted_socket.h"
#include "transport/encrypted_transport.h"
#include "transport/tcp_transport.h"

namespace {

using vault_test::ScriptedSocket;

std::string lengthWord(std::uint32_t value) {
  std::string word;
  coding::append_be32(word, value);
  return word;
}

// The socket must stay declared before the transport: members are initialised in declaration
// order, and the transport is built from the socket.
struct Scripted {
  boost::shared_ptr<ScriptedSocket> socket{new ScriptedSocket};
  TcpTransport transport{socket};
};

// Hands the caught error back by value so that the caller can check its fields. ADD_FAILURE does
// not stop the test, so a call that throws nothing still returns, with a zeroed error. Exceptions
// of other types pass through.
TransportError expectError(const std::function<void()>& call) {
  try {
    call();
  } catch (const TransportError& e) {
    return e;
  }
  ADD_FAILURE() << "no TransportError";
  return TransportError{0, 0, 0};
}

TEST(TcpTransport, SendsWholeFramesOfFourBytesOrMore) {
  Scripted s;
  char three[3] = {0, 0, 3};
  const TransportError e = expectError([&] { s.transport.tcpSend(three, 3); });
  EXPECT_EQ(100, e.code);
  EXPECT_EQ(3, e.count);
  EXPECT_TRUE(s.socket->sent.empty());
  char four[4] = {0, 0, 0, 4};
  EXPECT_EQ(4, s.transport.tcpSend(four, 4));
  EXPECT_EQ(std::string(four, 4), s.socket->sent);
  // The scripted result 2 differs from the 4 bytes asked for, so tcpSend throws 101 with 2 as the
  // count and the socket's last error as the value.
  s.socket->sendResult = 2;
  s.socket->lastError = 10054;
  const TransportError short_ = expectError([&] { s.transport.tcpSend(four, 4); });
  EXPECT_EQ(101, short_.code);
  EXPECT_EQ(10054, short_.errorValue);
  EXPECT_EQ(2, short_.count);
}

TEST(TcpTransport, ReceivesFramesTheirLengthSays) {
  {
    Scripted s;  // 5: exactly one more byte is read
    s.socket->feed(lengthWord(5) + "AB");
    char buffer[16] = {};
    EXPECT_EQ(5, s.transport.tcpRecv(buffer, sizeof buffer, 100));
    EXPECT_EQ(lengthWord(5) + "A", std::string(buffer, 5));
    EXPECT_EQ("B", s.socket->unread());
  }
  {
    Scripted s;  // a frame in pieces, the length word split too
    const std::string frame = lengthWord(14) + "0123456789";
    // Each piece is one byte longer than the one before, and substr cuts the last: 14 bytes go in
    // as 1, 2, 3, 4 and 4. The length word therefore ends inside the third piece, and both loops
    // of tcpRecv have to gather partial reads.
    for (std::size_t at = 0, size = 1; at < frame.size(); at += size, ++size) s.socket->feed(frame.substr(at, size));
    std::vector<char> buffer(14);  // exactly the frame: ASan sees any write past it
    EXPECT_EQ(14, s.transport.tcpRecv(buffer.data(), 14, 100));
    EXPECT_EQ(frame, std::string(buffer.begin(), buffer.end()));
    EXPECT_GE(s.socket->receives, 5);
  }
}

TEST(TcpTransport, BadFramesGiveTheirCodes) {
  // The buffer holds 8 bytes, so a length of 9 is refused, and so is 4, which leaves no payload.
  // For 104 the count is the length announced; for a closed or failed receive it is the socket's
  // result, 0 or -1.
  const struct {
    const char* what;
    std::string script;
    int failAt;  // index of a failing receive piece, -1 none
    int code;
    int count;
  } cases[] = {
      {"length 4", lengthWord(4), -1, 104, 4},
      {"length 0", lengthWord(0), -1, 104, 0},
      {"longer than the buffer", lengthWord(9) + "12345", -1, 104, 9},
      {"closed before the length", "\x00\x00", -1, 103, 0},
      {"closed after the length", lengthWord(8), -1, 106, 0},
      {"closed inside the frame", lengthWord(8) + "ab", -1, 106, 0},
      {"failed at the length", "", 0, 102, -1},
      {"failed inside the frame", lengthWord(8), 1, 105, -1},
  };
  for (const auto& c : cases) {
    Scripted s;
    // Order matters here: a failure queued before the script strikes the length word (102), one
    // queued after it strikes the payload (105).
    if (c.failAt == 0) s.socket->fail(10060);
    if (!c.script.empty()) s.socket->feed(c.script);
    if (c.failAt == 1) s.socket->fail(10060);
    std::vector<char> buffer(8);
    const TransportError e = expectError([&] { s.transport.tcpRecv(buffer.data(), 8, 100); });
    EXPECT_EQ(c.code, e.code) << c.what;
    EXPECT_EQ(c.count, e.count) << c.what;
  }
}

TEST(TransportError, DescribesCodeAndDirection) {
  const struct {
    TransportError error;
    const char* text;
  } cases[] = {
      {{104, 10054, 4}, "Sending failed with following error: invalid number of bytes to send. ErrorValue: 10054"},
      {{108, 0, 20}, "ERROR: error while encrypting data. ErrorValue: 0"},
      {{106, 0, 0}, "Receiving failed with following error: received zero bytes. ErrorValue: 0"},
      {{107, 3, 8},
       "Sending failed with following error: actual number of bytes sent is different than the size of send buffer . "
       "ErrorValue: 3"},
      {{42, -1, 0}, "ERROR: unexpected error. ErrorValue: -1"},
  };
  // The count appears in none of the expected texts; only the code selects the wording, and an
  // unknown code such as 42 gets the general one.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.error.describe()) << c.error.code;
}

// A cipher that counts its keyings and flips bits; it refuses before a key.
class CountingCipher : public Encryption::Algorithm {
 public:
  CountingCipher() : Algorithm(1) {}
  int keyings = 0;
  int processed = 0;

  // XOR with a fixed byte undoes itself, so the same call enciphers and deciphers. Without a key
  // it returns 0 and leaves both the buffer and the counter alone.
  int process(char* buffer, int length) override {
    if (!keyed_) return 0;
    ++processed;
    for (int i = 0; i < length; ++i) buffer[i] ^= 0x5A;
    return 1;
  }

 protected:
  // The key text is ignored; only the number of calls matters to the tests.
  void deriveKey(const char*) override {
    ++keyings;
    keyed_ = true;
  }

 private:
  bool keyed_ = false;
};

struct Encrypted {
  boost::shared_ptr<ScriptedSocket> socket{new ScriptedSocket};
  boost::shared_ptr<NetTransport> inner{new TcpTransport(socket)};
  boost::shared_ptr<CountingCipher> cipher{new CountingCipher};
  EncryptedTransport transport{inner, cipher};
};

TEST(EncryptedTransport, KeysTheCipherOncePerKeyText) {
  Encrypted e;
  EXPECT_EQ(0, e.transport.setEncryptionKey("secret"));
  // The same text again must not derive the key a second time, so the count stays at 1 until the
  // text changes.
  EXPECT_EQ(0, e.transport.setEncryptionKey("secret"));
  EXPECT_EQ(1, e.cipher->keyings);
  e.transport.setEncryptionKey("other");
  EXPECT_EQ(2, e.cipher->keyings);
  // A cipher given later is keyed with the text held.
  boost::shared_ptr<CountingCipher> next(new CountingCipher);
  e.transport.setEncryptionType(next);
  EXPECT_EQ(1, next->keyings);
  EXPECT_EQ(e.inner, e.transport.getNetTransport());
}

TEST(EncryptedTransport, EnciphersAllButTheLengthWord) {
  Encrypted e;
  e.transport.setEncryptionKey("k");
  std::string frame = lengthWord(9) + "hello";
  EXPECT_EQ(9, e.transport.tcpSend(&frame[0], 9));
  const std::string& wire = e.socket->sent;
  EXPECT_EQ(lengthWord(9), wire.substr(0, 4));
  std::string enciphered = "hello";
  for (char& c : enciphered) c ^= 0x5A;
  EXPECT_EQ(enciphered, wire.substr(4));
  EXPECT_EQ(wire, frame);  // the caller's buffer stays enciphered

  // The bytes just sent are fed back as input, which works because the cipher is its own inverse.
  e.socket->feed(wire);
  char buffer[16];
  EXPECT_EQ(9, e.transport.tcpRecv(buffer, sizeof buffer, 100));
  EXPECT_EQ(lengthWord(9) + "hello", std::string(buffer, 9));
}

TEST(EncryptedTransport, RefusalsReachNeitherCipherNorSocket) {
  Encrypted e;
  char three[3] = {0, 0, 3};
  EXPECT_EQ(100, expectError([&] { e.transport.tcpSend(three, 3); }).code);
  // The length check comes before the cipher, so a frame that is too short is never processed.
  EXPECT_EQ(0, e.cipher->processed);
  // An unkeyed cipher would leave the frame plain: nothing goes out.
  std::string frame = lengthWord(6) + "no";
  const TransportError unkeyed = expectError([&] { e.transport.tcpSend(&frame[0], 6); });
  EXPECT_EQ(108, unkeyed.code);
  EXPECT_EQ(6, unkeyed.count);
  EXPECT_TRUE(e.socket->sent.empty());
  e.socket->feed(lengthWord(6) + "no");
  char buffer[8];
  const TransportError undeciphered = expectError([&] { e.transport.tcpRecv(buffer, sizeof buffer, 100); });
  EXPECT_EQ(109, undeciphered.code);
  // For a frame that cannot be deciphered, the error value is the frame's length, 6, and the count
  // is the size of the caller's buffer, 8.
  EXPECT_EQ(6, undeciphered.errorValue);
  EXPECT_EQ(8, undeciphered.count);
  // A short send of the inner transport.
  e.transport.setEncryptionKey("k");
  e.socket->sendResult = 5;
  // The frame is enciphered first, then the inner transport sees 5 of 6 bytes go out; its 101
  // reaches the caller unchanged.
  EXPECT_EQ(101, expectError([&] { e.transport.tcpSend(&frame[0], 6); }).code);
}

TEST(EncryptedTransport, SocketGoesToTheInnerTransport) {
  Encrypted e;
  boost::shared_ptr<VSocket> other(new ScriptedSocket);
  // The two transports answer differently on success: 0 from the enciphering one, 1 from the plain
  // one.
  EXPECT_EQ(0, e.transport.setSocket(other));
  EXPECT_EQ(other, e.transport.getSocket());
  TcpTransport plain(e.socket);
  EXPECT_EQ(1, plain.setSocket(other));
  EXPECT_EQ(other, plain.getSocket());
}

// Both ends over loopback through WinSocket, enciphered with DES and
// Triple DES: frames of several sizes arrive as sent.
TEST(EncryptedTransport, FramesCrossLoopbackEnciphered) {
  for (int type : {1, 5}) {
    vault_test::LoopbackPair pair;
    boost::shared_ptr<WinSocket> serverSocket(new WinSocket), clientSocket(new WinSocket);
    ASSERT_TRUE(serverSocket->initialize(pair.server));
    ASSERT_TRUE(clientSocket->initialize(pair.client));
    auto transportOver = [type](const boost::shared_ptr<WinSocket>& socket) {
      boost::shared_ptr<EncryptedTransport> t(
          new EncryptedTransport(boost::shared_ptr<NetTransport>(new TcpTransport(socket)),
                                 boost::shared_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(type))));
      t->setEncryptionKey("a key both sides know");
      return t;
    };
    boost::shared_ptr<EncryptedTransport> server = transportOver(serverSocket), client = transportOver(clientSocket);
    // Less the length word, the payloads are 1, 8, 8188 and 32764 bytes. Only the 8 fills whole
    // 8-byte DES blocks, so the others check that a partial block at the end survives and that the
    // frame keeps its size.
    for (std::uint32_t size : {5u, 12u, 8192u, 32768u}) {
      std::string frame = lengthWord(size);
      for (std::uint32_t i = 4; i < size; ++i) frame += static_cast<char>(i * 13);
      // tcpSend enciphers in place, so a copy is sent and the plain frame is kept for the
      // comparison.
      std::string sent = frame;
      std::vector<char> buffer(size);
      try {
        // Both calls run on this thread: the send has to return before anything is read at the
        // other end.
        ASSERT_EQ(static_cast<int>(size), server->tcpSend(&sent[0], size));
        ASSERT_EQ(static_cast<int>(size), client->tcpRecv(buffer.data(), size, 2000)) << type << " " << size;
      } catch (const TransportError& e) {
        FAIL() << e.describe() << " with cipher " << type << ", frame of " << size;
      }
      EXPECT_EQ(frame, std::string(buffer.begin(), buffer.end())) << type << " " << size;
    }
  }
}

}  // namespace
