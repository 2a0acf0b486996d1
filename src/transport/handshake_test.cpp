#include "transport/handshake.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "platform/coding.h"
#include "tests/support/loopback_pair.h"
#include "transport/tcp_transport.h"
#include "transport/win_socket.h"

namespace {

using namespace Handshake;

// A message of one text: length word, then the text bytes.
class TextBlock : public DataBlock {
 public:
  using DataBlock::DataBlock;
  // The length word counts itself: "hello" is written as 9 followed by five bytes. The buffer
  // needs room for the text and four bytes more.
  unsigned serialize(char* buffer) override {
    coding::put_be32(buffer, static_cast<std::uint32_t>(4 + text.size()));
    std::memcpy(buffer + 4, text.data(), text.size());
    return static_cast<unsigned>(4 + text.size());
  }
  // The length word must be at least 4, since its own four bytes are subtracted to get the text
  // size. The text "refuse" gives the tests a message that arrives whole but is turned down.
  bool deserialize(const char* buffer) override {
    text.assign(buffer + 4, coding::get_be32(buffer) - 4);
    return text != "refuse";
  }
  std::string text;
};

// Both ends of a loopback connection; the far end reads frames as a plain
// or a keyed transport.
struct Connection {
  // Declared before the sockets and transports, so it is built first and destroyed last.
  vault_test::LoopbackPair pair;
  boost::shared_ptr<WinSocket> nearSocket{new WinSocket}, farSocket{new WinSocket};
  boost::shared_ptr<ServerHSContext> context{new ServerHSContext};
  boost::shared_ptr<EncryptedTransport> far;
  Connection() {
    nearSocket->initialize(pair.server);
    farSocket->initialize(pair.client);
    // Both ends use algorithm 1, so each can decipher what the other sends once their keys agree.
    context->transport.reset(new EncryptedTransport(boost::shared_ptr<NetTransport>(new TcpTransport(nearSocket)),
                                                    boost::shared_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(1))));
    far.reset(new EncryptedTransport(boost::shared_ptr<NetTransport>(new TcpTransport(farSocket)),
                                     boost::shared_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(1))));
  }
  // The next frame at the far end, deciphered with `key` (null: plain).
  std::string farReceive(const char* key) {
    std::vector<char> buffer(500);
    // A null key reads through the inner transport and leaves the far end's key as it was. The
    // text then comes out right only if the frame was sent in clear.
    int n = key ? (far->setEncryptionKey(key), far->tcpRecv(buffer.data(), 500, 2000))
                : far->getNetTransport()->tcpRecv(buffer.data(), 500, 2000);
    // The frame length includes the length word, so a 9-byte frame yields 5 bytes of text.
    return std::string(buffer.data() + 4, n - 4);
  }
};

TEST(DataBlock, KeyedThenUnkeyedBlocksAndTheKeyLeftBehind) {
  Connection c;
  // Both blocks share one context and so one transport; the second must go out in clear although
  // the first has just used a key.
  TextBlock keyed(c.context), plain(c.context);
  keyed.setEncryptionKey("first key");
  keyed.text = "under a key";
  plain.text = "in clear";
  EXPECT_TRUE(keyed.isEncrypted());
  EXPECT_FALSE(plain.isEncrypted());
  EXPECT_EQ(HS_SENT, keyed.send());
  EXPECT_EQ(HS_SENT, plain.send());
  EXPECT_EQ("under a key", c.farReceive("first key"));
  EXPECT_EQ("in clear", c.farReceive(nullptr));
  // The encrypted transport keeps the last key: a keyed frame with no block in between.
  std::string frame;
  // 9 is the length word's four bytes plus the five letters of "after".
  coding::append_be32(frame, 9);
  frame += "after";
  // This frame bypasses the blocks, so nothing sets a key for it. That the far end can read it
  // with "first key" proves the unkeyed block did not clear the transport's key.
  EXPECT_EQ(9, c.context->transport->tcpSend(&frame[0], 9));
  EXPECT_EQ("after", c.farReceive("first key"));

  // Receiving: decoded, refused by deserialize.
  TextBlock in(c.context);
  in.setEncryptionKey("first key");
  // Both messages are sent before the first recv(), so each recv() must take exactly one frame and
  // leave the next in place. The far end still holds "first key" from the last farReceive().
  for (const char* text : {"hello", "refuse"}) {
    std::string out;
    coding::append_be32(out, static_cast<std::uint32_t>(4 + std::strlen(text)));
    out += text;
    c.far->tcpSend(&out[0], static_cast<unsigned>(out.size()));
  }
  EXPECT_EQ(HS_RECEIVED, in.recv());
  EXPECT_EQ("hello", in.text);
  EXPECT_EQ(HS_NOT_DECODED, in.recv());

  // A null key reads back as an empty string, not as a null pointer.
  keyed.setEncryptionKey(nullptr);
  EXPECT_STREQ("", keyed.getEncryptionKey());
}

TEST(DataBlock, NoTransportNeitherSendsNorReceives) {
  boost::shared_ptr<HSContext> empty(new HSContext);
  TextBlock block(empty);
  block.setEncryptionKey("k");
  EXPECT_EQ(HS_NOT_SENT, block.send());
  EXPECT_EQ(HS_RECV_FAILED, block.recv());
  // A missing context must give the same return codes as a context without a transport, with no
  // exception.
  TextBlock noContext{boost::shared_ptr<HSContext>()};
  EXPECT_EQ(HS_NOT_SENT, noContext.send());
  EXPECT_EQ(HS_RECV_FAILED, noContext.recv());
}

// The time-out bounds one whole message from its first wait: a peer that
// drips a message claiming 400 bytes, a byte every 200 ms, fails as a
// silent one does (a time-out, the socket closed) within the time-out and a
// second, however many bytes it still sends.
TEST(DataBlock, ADrippedMessageFailsWithinItsTimeOut) {
  class OneSecondBlock : public TextBlock {
   public:
    using TextBlock::TextBlock;
    std::uint32_t getTimeout() const override { return 1000; }
  };
  Connection c;
  OneSecondBlock in(c.context);
  // Atomic because this thread sets it while the dripping thread reads it.
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    std::string claimed;
    coding::append_be32(claimed, 400);
    // With the length word this makes 64 bytes, which at 200 ms each would take almost 13 seconds.
    // The dripping therefore outlasts the time-out, and the claimed 400 bytes are never reached.
    claimed += std::string(60, 'd');
    for (char byte : claimed) {
      // MSG_NOSIGNAL turns a send on the closed connection into an error return; otherwise the
      // signal could end the test process.
      if (stop || ::send(static_cast<int>(c.pair.client), &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    in.recv();
    ADD_FAILURE() << "a message arrived";
  } catch (const TransportError& e) {
    EXPECT_EQ(105, e.code);
    EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), e.errorValue);
  }
  // Each gap is only 200 ms, so a time-out that started again with every byte would not expire
  // while the bytes keep coming and would miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // Set before the join, so the thread leaves after its current sleep instead of sending the rest.
  stop = true;
  dripper.join();
  unsigned char byte = 0;
  EXPECT_EQ(-1, c.nearSocket->recv(&byte, 1, 0));  // closed
}

// A step whose slots answer from a script and record the order they ran in.
class ScriptedStep : public HSStep {
 public:
  // The step keeps a reference to the trace, so the string must outlive the step. The optional
  // action runs inside check() and lets a test throw from there.
  ScriptedStep(const boost::shared_ptr<HSContext>& context, StepScenario* scenario, std::string& trace, int checkResult,
               std::function<void()> action = nullptr)
      : HSStep(context, scenario, nullptr), trace_(trace), check_(checkResult), action_(std::move(action)) {}
  int prepareReceive() override { return note("r"); }
  int receiveBlock() override { return note("b"); }
  int check() override {
    // Recorded before the action, so the trace shows the slot even when the action throws.
    trace_ += "c";
    if (action_) action_();
    return check_;
  }
  int prepareSend() override { return note("s"); }
  int sendBlock() override { return note("S"); }

 private:
  int note(const char* what) {
    trace_ += what;
    // 1 lets the scenario go on to its next slot.
    return 1;
  }
  std::string& trace_;
  int check_;
  std::function<void()> action_;
};

class ScriptedHandShake : public HandShake {
 public:
  using HandShake::HandShake;
  void add(HSStep* step) { steps().push_back(step); }
};

TEST(HandShake, RunsStepsInOrderUntilOneDoesNotGoOn) {
  boost::shared_ptr<HSContext> context(new HSContext);
  std::string trace;
  {
    ScriptedHandShake none(context);
    // A handshake without steps fails with -1.
    EXPECT_EQ(-1, none.authenticate());
  }
  ScriptedHandShake h(context);
  h.add(new ScriptedStep(context, new SenderScenario, trace, 1));
  h.add(new ScriptedStep(context, new ReceiverScenario, trace, 2));
  h.add(new ScriptedStep(context, new SenderScenario, trace, 1));
  EXPECT_EQ(2, h.authenticate());
  // The sender step runs "s" and "S", the receiver step "r", "b" and "c". The receiver's check
  // result 2 ends the run and becomes the result of authenticate(), so the third step leaves no
  // letters.
  EXPECT_EQ("sSrbc", trace);
  // An earlier handshake used the same context, which now points to this one.
  EXPECT_EQ(&h, context->handShake);

  // Default slots without a block or a scenario.
  HSStep bare(context, nullptr, nullptr);
  EXPECT_EQ(-1, bare.run());
  EXPECT_EQ(-1, bare.receiveBlock());
  EXPECT_EQ(-1, bare.sendBlock());
  EXPECT_EQ(1, ReceiverScenario().run(nullptr));
}

TEST(HandShake, ErrorsOfSteps) {
  boost::shared_ptr<HSContext> context(new HSContext);
  std::string trace;
  ScriptedHandShake vault(context);
  vault.add(new ScriptedStep(context, new ReceiverScenario, trace, 1,
                             [] { throw VaultUtilities::Error(42, 4099, std::string("no database")); }));
  try {
    vault.authenticate();
    ADD_FAILURE() << "no error";
  } catch (const VaultUtilities::Error& e) {
    EXPECT_EQ(42, e.getModuleId());
    EXPECT_EQ(4099u, e.getErrorId());
    // This error type reaches the caller with its module and error numbers unchanged, and its text
    // gains the prefix "HANDSHAKE: ".
    EXPECT_STREQ("HANDSHAKE: no database", e.what());
  }
  ScriptedHandShake other(context);
  other.add(new ScriptedStep(context, new ReceiverScenario, trace, 1, [] { throw std::runtime_error("x"); }));
  // Other exceptions, here a standard one and below a TransportError, do not leave authenticate();
  // they become -1.
  EXPECT_EQ(-1, other.authenticate());
  ScriptedHandShake transport(context);
  transport.add(new ScriptedStep(context, new ReceiverScenario, trace, 1, [] { throw TransportError{104, 0, 0}; }));
  EXPECT_EQ(-1, transport.authenticate());
}

}  // namespace
