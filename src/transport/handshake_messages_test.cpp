/*
 * Checks the handshake messages byte for byte against frames put together by hand, so that an
 * error made alike in writing and reading still shows. Most tests load such a frame into a
 * 500-byte buffer, deserialize it and compare the members, and several serialize the message again
 * and expect the same bytes. Messages with random content are checked by length and range instead.
 * The SecretKey test changes a process-wide setting, so the order of its steps matters.
 */
#include "transport/handshake_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "platform/coding.h"
#include "tests/support/handshake_frames.h"

namespace {

using namespace Handshake;

// Frames written by hand (fixed texts are their bytes alone).
using vault_test::frame;
using vault_test::var;
// A 500-byte receive buffer holding `bytes`, the rest filled with 'z'.
std::vector<char> received(const std::string& bytes) {
  // The filler is not zero, so a reader that runs past the total length picks up visible
  // characters instead of a harmless terminator. `bytes` may hold at most 500 characters.
  std::vector<char> buffer(500, 'z');
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}
std::string written(DataBlock& message) {
  std::vector<char> buffer(500);
  const unsigned length = message.serialize(buffer.data());
  // A refused write becomes a text no frame can equal, so the comparison in the test fails with a
  // readable value.
  if (length == static_cast<unsigned>(-1)) return "failed";
  return std::string(buffer.data(), length);
}

// It has no transport, which is enough here because nothing is sent; without any context most
// initialize methods would do nothing.
boost::shared_ptr<HSContext> context() { return boost::shared_ptr<HSContext>(new HSContext); }

TEST(MessageSerializer, WritesVariableAndFixedTexts) {
  std::vector<char> buffer(500);
  MessageSerializer writer(buffer.data(), true);
  EXPECT_EQ(4u, writer.getLength());
  EXPECT_TRUE(writer.writeString("abc"));
  EXPECT_TRUE(writer.writeString(nullptr));
  EXPECT_TRUE(writer.writeString("ab", 4));       // padded with zeros
  EXPECT_TRUE(writer.writeString("123456", 4));   // cut
  EXPECT_TRUE(writer.writeNumber(0x01020304));
  // The explicit length 4 keeps the two padding zeros, which a plain literal would lose at the
  // first zero.
  const std::string expected = frame(var("abc") + var("") + std::string("ab\0\0", 4) + "1234" + "\x01\x02\x03\x04");
  EXPECT_EQ(expected, std::string(buffer.data(), writer.getLength()));

  MessageSerializer reader(buffer.data());
  // A reader refuses to write, so the frame stays intact for the reads that follow.
  EXPECT_FALSE(reader.writeString("x"));
  char text[8];
  EXPECT_TRUE(reader.readString(text, sizeof text));
  EXPECT_STREQ("abc", text);
  EXPECT_TRUE(reader.readString(text, sizeof text));
  EXPECT_STREQ("", text);
  // Four bytes are consumed although the text ends at the first zero; the next read would
  // otherwise start inside the padding.
  EXPECT_TRUE(reader.readString(text, 5, 4));
  EXPECT_STREQ("ab", text);
  EXPECT_FALSE(reader.readString(text, 4, 4));  // 4 bytes and the terminator need 5
  // Succeeds on the same field because the refused read before it did not move the position.
  EXPECT_TRUE(reader.readString(text, 5, 4));
  EXPECT_STREQ("1234", text);
  std::uint32_t number = 0;
  EXPECT_TRUE(reader.readNumber(number));
  EXPECT_EQ(0x01020304u, number);
  EXPECT_FALSE(reader.readNumber(number));  // past the total length

  // The writer never goes past its capacity.
  MessageSerializer small(buffer.data(), true, 10);
  // The length word, the count and eight characters need 16 bytes. The refusal comes before the
  // count is written, so the length stays 4.
  EXPECT_FALSE(small.writeString("abcdefgh"));
  EXPECT_EQ(4u, small.getLength());
}

TEST(MessageSerializer, RefusesFieldsThatDoNotFit) {
  // Each failing row breaks one limit. In the third, the total is 10 but a count of 5 starting at
  // byte 8 would end at 13, although the buffer itself is long enough. In the row with only "ab",
  // the total is 6 and the count alone would end at 8.
  struct Case {
    const char* what;
    std::string bytes;
    unsigned capacity;
    int length;
    bool ok;
  } cases[] = {
      {"fits", frame(var("abcd")), 5, -1, true},
      {"count and terminator over the capacity", frame(var("abcde")), 5, -1, false},
      {"count past the total length, buffer holds more", std::string("\0\0\0\x0A", 4) + std::string("\0\0\0\x05", 4) + "ab", 50, -1, false},
      {"count 0xFFFFFFFF", frame(std::string("\xFF\xFF\xFF\xFF", 4)), 50, -1, false},
      {"no room for the count", frame("ab"), 50, -1, false},
      {"fixed text past the total length", frame("abc"), 50, 4, false},
      {"fixed text longer than the capacity", frame("abcd"), 3, 4, false},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer = received(c.bytes);
    MessageSerializer reader(buffer.data());
    // Must stay larger than the largest capacity in the table, 50, because readString clears that
    // many bytes.
    char text[64] = "stale";
    EXPECT_EQ(c.ok, reader.readString(text, c.capacity, c.length)) << c.what;
  }
  std::string s;
  std::vector<char> buffer = received(frame(var("hello")));
  MessageSerializer reader(buffer.data());
  EXPECT_TRUE(reader.readString(s));
  EXPECT_EQ("hello", s);
}

TEST(Message1, GoldenBytesAndTheFirstMessageRPCVersion) {
  Message1 message(context());
  EXPECT_EQ(1, message.getFlag());
  message.initialize("6.01.1234");
  const std::string bytes = written(message);
  // Four bytes of total length, four of count and 30 of text make 38, which is 0x26; the count is
  // 0x1E.
  ASSERT_EQ(38u, bytes.size());
  EXPECT_EQ(std::string("\0\0\0\x26\0\0\0\x1E", 8) + "6011234", bytes.substr(0, 15));
  EXPECT_EQ('\x01', bytes[37]);
  // Bytes 15 to 36 are the 22 random ones. A zero among them would end the text early, since its
  // length is found by strlen.
  for (int i = 15; i < 37; ++i) EXPECT_NE('\0', bytes[i]);  // random bytes are never zero

  Message1 read(context());
  std::vector<char> buffer = received(bytes);
  EXPECT_TRUE(read.deserialize(buffer.data()));
  // The dots are not sent, so the version does not come back in the form given to initialize.
  EXPECT_STREQ("6011234", read.getVersionText());
  EXPECT_EQ(30u, std::strlen(read.getAgentText()));
  EXPECT_EQ(1, read.getFlag());

  // Seven digits, 22 filler characters and the flag give the full 30 bytes, with a version below
  // 6000000.
  const std::string agent = "5201000" + std::string(22, 'r') + "\x01";
  struct Case {
    std::string bytes;
    int expected;
  } cases[] = {
      {bytes, 6000},
      {frame(var(agent)), 0},
      {frame(var("6000000")), 6000},
      {frame(var(std::string(31, '9'))), 0},  // 31 bytes: unreadable
      {frame(""), 0},
  };
  // The row of 31 nines would count as a new version if it were read, so its 0 shows that the
  // field was refused. "6000000" is the lowest number that gives 6000.
  for (const Case& c : cases) {
    std::vector<char> b = received(c.bytes);
    EXPECT_EQ(c.expected, Message1::getFirstMessageRPCVersion(b.data())) << c.bytes.size();
  }
  std::vector<char> tooLong = received(frame(var(std::string(31, 'a'))));
  // `read` still holds the good message from above, so the empty text and flag 0 show that a
  // failed read clears old contents.
  EXPECT_FALSE(read.deserialize(tooLong.data()));
  EXPECT_STREQ("", read.getAgentText());
  EXPECT_EQ(0, read.getFlag());
}

TEST(Message3, GoldenBytesAndTheProposedNumberByVersion) {
  // Fields two to seven; the last is the filler number, a fixed text and therefore without a
  // count.
  const std::string tail = var("second") + var("acct") + var("user") + var("********") + var("ABCDEFGHIJ") + "6000";
  struct Case {
    const char* version;
    std::string field8;
    std::int32_t proposed;
  } cases[] = {
      {"6.01.1234", var("0007"), 7},
      {"4.04.1234", var("0007"), 1},   // not above 4.5: field 8 is not read
      {"4.05", var("0007"), 1},
      {"4.05.1", var("0007"), 7},      // a build text puts it above 4.5
      {"6.01.1234", "", 0},            // field 8 missing
      {"6.01.1234", var("12345678901"), 0},  // over its capacity of 10
  };
  for (const Case& c : cases) {
    const std::string bytes = frame(var(c.version) + tail + c.field8);
    std::vector<char> buffer = received(bytes);
    Message3 message(context());
    EXPECT_TRUE(message.deserialize(buffer.data())) << c.version;
    EXPECT_EQ(c.proposed, message.getProposedNumber()) << c.version << " " << c.field8.size();
    EXPECT_STREQ("acct", message.getAccountName());
    EXPECT_STREQ("user", message.getUserName());
    EXPECT_STREQ("second", message.getSecondText());
    EXPECT_EQ(6000, message.getFillerNumber());
    // Only these rows can give back the same bytes: the others would write "0001" or "0000" as
    // field eight, whatever arrived.
    if (c.proposed == 7) {
      EXPECT_EQ(bytes, written(message));
    }
  }
  // An unreadable text empties all six.
  std::vector<char> bad = received(frame(var("6.01.1234") + var("second") + var(std::string(51, 'a'))));
  Message3 message(context());
  // The third text has 51 bytes and needs 52 with its terminator. The two before it were read
  // successfully and must still end up empty.
  EXPECT_FALSE(message.deserialize(bad.data()));
  EXPECT_STREQ("", message.getAgentVersion());
  EXPECT_STREQ("", message.getSecondText());
  // Filler number unreadable: 120000, reading goes on.
  std::vector<char> noFiller = received(frame(var("4.04.1") + var("s") + var("a") + var("u") + var("p") + var("f") + "60"));
  // Only two of the filler number's four bytes lie within the total length. Version 4.04.1 has no
  // eighth field to read, so the message is still accepted.
  EXPECT_TRUE(message.deserialize(noFiller.data()));
  EXPECT_EQ(120000, message.getFillerNumber());

  Message3 made(context());
  made.initialize("6.01.1234", "second", "acct", "user", 7);
  EXPECT_STREQ("********", made.getPassword());
  const std::size_t filler = std::strlen(made.getFiller());
  EXPECT_GE(filler, 10u);
  EXPECT_LE(filler, 30u);
  EXPECT_GE(made.getFillerNumber(), 60000);
  EXPECT_LE(made.getFillerNumber(), 120000);
  const std::string bytes = written(made);
  // The last eight bytes are the count 4 and the digits "0007".
  EXPECT_EQ(var("0007"), bytes.substr(bytes.size() - 8));
}

TEST(Messages, TwoToSixAgainstHandWrittenFrames) {
  // Message 2 and 5: one variable text.
  const std::string two = frame(var("1.23.4567"));
  std::vector<char> buffer = received(two);
  Message2 m2(context());
  EXPECT_TRUE(m2.deserialize(buffer.data()));
  EXPECT_STREQ("1.23.4567", m2.getText());
  // Writing back what was read must give the same frame, so both directions are checked against
  // one set of bytes.
  EXPECT_EQ(two, written(m2));
  Message5 m5(context());
  m5.initialize("challenge!");
  EXPECT_EQ(frame(var("challenge!")), written(m5));

  // Message 4: challenge, next key, filler number 60000 sent as 6000.
  const std::string key(50, 'k');
  const std::string four = frame(var("0123456789") + var(key) + "6000");
  buffer = received(four);
  Message4 m4(context());
  EXPECT_TRUE(m4.deserialize(buffer.data()));
  EXPECT_EQ(6000, m4.getFillerNumber());
  EXPECT_EQ(key, m4.getNextKey());
  EXPECT_EQ(four, written(m4));
  // The message keeps 6000 from the frame before, so 120000 shows that the failed read replaced
  // it.
  buffer = received(frame(var("0123456789") + var(key) + "60"));
  EXPECT_FALSE(m4.deserialize(buffer.data()));
  EXPECT_EQ(120000, m4.getFillerNumber());
  m4.initialize();
  EXPECT_EQ(50u, std::strlen(m4.getNextKey()));
  EXPECT_GE(std::strlen(m4.getChallenge()), 10u);
  EXPECT_LE(std::strlen(m4.getChallenge()), 30u);

  // Message 6: the filler back and the accepted number.
  Message6 m6(context());
  // Both values are too long for their fields: 40 characters are cut to 30, and 60000 is sent as
  // "6000".
  m6.initialize(60000, std::string(40, 'f').c_str());
  EXPECT_EQ(frame(var(std::string(30, 'f')) + "6000"), written(m6));
  m6.initialize(1, "filler");
  EXPECT_EQ(frame(var("filler") + "0001"), written(m6));
  buffer = received(frame(var("filler") + "0001"));
  EXPECT_TRUE(m6.deserialize(buffer.data()));
  EXPECT_EQ(1, m6.getAcceptedNumber());
  // The number field is missing altogether, and the 1 read just before must not survive.
  buffer = received(frame(var("filler")));
  EXPECT_FALSE(m6.deserialize(buffer.data()));
  EXPECT_EQ(0, m6.getAcceptedNumber());

  // Without a context, initialize leaves the message alone.
  Message2 loose{boost::shared_ptr<HSContext>()};
  loose.initialize("x");
  EXPECT_STREQ("", loose.getText());
}

TEST(SecretKey, ConstantAndTwelveCharactersFromTheNinth) {
  // Taken before the setting is changed below. The last check compares with it, so it has to be
  // the built-in constant.
  const std::string constant = SecretKey(nullptr).getKey();
  EXPECT_EQ(20u, constant.size());
  EXPECT_EQ(constant, SecretKey("12345678").getKey());
  // The ninth character is '9', and with "abcdefghijk" it makes twelve; everything after that is
  // ignored.
  EXPECT_EQ(constant + "9abcdefghijk", SecretKey("123456789abcdefghijklmnopqrstuvwxyz").getKey());
  EXPECT_EQ(constant + "9a", SecretKey("123456789a").getKey());

  sys_setconfigstr("HandshakeKeyConstant", "ABCDEFGHIJKLMNOPQRST");
  EXPECT_STREQ("ABCDEFGHIJKLMNOPQRST", SecretKey(nullptr).getKey());
  // Five characters are not the required 20, so the built-in constant returns. The setting keeps
  // this value after the test, and later keys in the process use the built-in constant too.
  sys_setconfigstr("HandshakeKeyConstant", "short");
  EXPECT_EQ(constant, SecretKey(nullptr).getKey());
}

}  // namespace
