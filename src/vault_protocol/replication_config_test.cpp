/*
 * Checks the replication configuration's default values and its encoded bytes. The layout test
 * encodes one record under two protocol versions, compares the results byte by byte, then decodes
 * the newer one to show that the values survive.
 */
#include "vault_protocol/replication_config.h"

#include <gtest/gtest.h>

#include "foundation/password_encryptor.h"

namespace {

using DIVA::DIVAReplicationGlobalConfigBase;
using namespace DIVA::RPCXDR;

// The version is set before encoding because the field table decides by it which fields are
// written.
std::string encoded(const DIVAReplicationGlobalConfigBase& record, std::uint32_t version) {
  XDRWriter writer;
  writer.setVersion(version);
  encode(writer, record);
  return std::string(writer.bytes().begin(), writer.bytes().end());
}

TEST(ReplicationConfigTest, Defaults) {
  const DIVAReplicationGlobalConfigBase c;
  EXPECT_EQ(2547, c.node1CommandPort);
  EXPECT_EQ(12547, c.node1DataPort);
  EXPECT_EQ(2547, c.node2CommandPort);
  EXPECT_EQ(12547, c.node2DataPort);
  EXPECT_EQ(10.0f, c.throttleLimit);
  EXPECT_EQ(8, c.startThrottleTime.hour);
  EXPECT_EQ(18, c.endThrottleTime.hour);
  EXPECT_EQ(0, c.startThrottleTime.year);
  EXPECT_EQ(0, c.endThrottleTime.minute);
  EXPECT_EQ(0x7F, c.throttleDays);
  EXPECT_TRUE(c.useDataEncryption && c.warmReplication && c.node2Flag && c.disableThrottling);
  EXPECT_FALSE(c.replicationDisabled || c.useThrottlingAllDay || c.extraFlag1 || c.extraFlag2 ||
               c.disableReplicationNto1 || c.disableReplication1to1);
  EXPECT_EQ(0, c.extraValue);
  EXPECT_TRUE(c.node1Address.empty() && c.node1UserName.empty() && c.node2Domain.empty() && c.extraText.empty());
  // The stored form of the empty password, not the empty text.
  for (const std::string* password : {&c.node1Password, &c.node2Password}) {
    EXPECT_EQ(256u, password->size());
    EXPECT_TRUE(PasswordEncryptor::isEncrypted(password->c_str()));
    EXPECT_EQ("", PasswordEncryptor::decrypt(*password));
  }
}

TEST(ReplicationConfigTest, TheLimitAsItsBitPatternTheDaysAsOneByteTheSplitSwitchesFrom5723) {
  DIVAReplicationGlobalConfigBase c;
  // One-character passwords keep the byte offsets below small: each takes 5 bytes, where the
  // 256-character default would take 260.
  c.node1Password = c.node2Password = "P";
  const std::string at5722 = encoded(c, 5722);
  const std::string at5723 = encoded(c, 5723);
  // Each split switch is a bool and takes a 4-byte word, so the two add 8 bytes. They stand last
  // in the table, which is why the older encoding is an exact prefix of the newer.
  EXPECT_EQ(at5722.size() + 8, at5723.size());
  EXPECT_EQ(0, at5723.compare(0, at5722.size(), at5722));
  // address (4), two ports (8), user, domain (8), password (5), two flags (8).
  EXPECT_EQ(std::string("\x41\x20\0\0", 4), at5722.substr(33, 4));
  // then all day (4), two times (40): the one byte of days, then warm's word.
  EXPECT_EQ(std::string("\x7f\0\0\0\x01", 5), at5722.substr(81, 5));

  c.disableReplicationNto1 = true;
  c.throttleLimit = 2.5f;
  // The reader must be given the writer's version, or it would leave the two trailing switches
  // unread.
  XDRReader reader(encoded(c, 5723));
  reader.setVersion(5723);
  DIVAReplicationGlobalConfigBase back;
  decode(reader, back);
  EXPECT_TRUE(back.disableReplicationNto1);
  EXPECT_FALSE(back.disableReplication1to1);
  EXPECT_EQ(2.5f, back.throttleLimit);
  EXPECT_EQ("P", back.node2Password);
  EXPECT_EQ(0u, reader.remaining());
}

}  // namespace
