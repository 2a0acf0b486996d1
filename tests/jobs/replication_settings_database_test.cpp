// A replication package's settings read from the vault database through
// the stand-in library.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "jobs/replication_settings.h"
#include "tests/support/vault_database.h"

namespace {

using Replication::ReplicationSettings;

// Replication nodes, channels and packages are inserted as rows, and a ReplicationSettings is then
// built from the package object to see what it looks up for itself. Rows depend on each other in
// that order: addNode() gives the ids that addPackage() joins into a channel, and the package
// refers to that channel. Limits and global parameters must also be written before the constructor
// runs, since that is when they are read. Both tests share the connection that SetUp opens.
class ReplicationSettingsDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string means that the database is ready; otherwise the text says what is lacking
    // and becomes the reason for skipping. TearDown still runs after a skip.
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  void TearDown() override { vault_test::leaveVaultDatabase(); }

  // Answers the new node's id as text, ready to be a parameter of the next statement. Ports, user
  // and password are the same for all nodes, so tests tell them apart by the address, which fills
  // both address columns.
  std::string addNode(const std::string& address, bool local) {
    return sql
        ->exec(
            "INSERT INTO ReplicationNode (InternalAddress, DataPort, CommandPort, UserName, Domain, Password, "
            "ExternalAddress, isLocal) VALUES ($1, 2546, 2547, 'repl', 'corp', 'C0FFEE', $1, $2) RETURNING RNodeID",
            {address, local ? "1" : "0"})
        .value();
  }
  // A channel between the two nodes with one package; answers the package.
  DataObjects::ReplicationPackage addPackage(const std::string& first, const std::string& second,
                                             bool encrypted = true) {
    // The order of the two nodes matters, because the settings look at the first one first. The
    // channel is named after the first node's id, so node 1 in first place gives "channel1".
    const std::string channel =
        sql->exec("INSERT INTO ReplicationChannel (Name, RNode1ID, RNode2ID) VALUES ($1, $2, $3) RETURNING RChannelID",
                  {"channel" + first, first, second})
            .value();
    // Filled by hand with the values of the inserted row, as the constructor takes this object and
    // not an id. The ids come back as text and are converted.
    DataObjects::ReplicationPackage package;
    package.id = static_cast<std::uint32_t>(std::stoul(
        sql->exec("INSERT INTO ReplicationPackage (RChannelID, PackageName, ActiveCount, Encrypted, ReplicationMode) "
                  "VALUES ($1, 'pkg', 1, $2, 0) RETURNING RPackageID",
                  {channel, encrypted ? "1" : "0"})
            .value()));
    package.channelId = static_cast<std::uint32_t>(std::stoul(channel));
    package.name = "pkg";
    package.encrypted = encrypted;
    return package;
  }

  std::unique_ptr<vault_test::PgConnection> sql;
};

TEST_F(ReplicationSettingsDatabaseTest, PeerIsTheNodeThatIsNotLocal) {
  const std::string local = addNode("10.0.0.1", true);
  const std::string peer = addNode("10.0.0.2", false);
  const std::string other = addNode("10.0.0.3", false);

  // The local node is in first place, so the peer has to come from the second. Encryption is off
  // because a default-constructed object has it on, so a false value must come from the package.
  ReplicationSettings second(addPackage(local, peer, false));
  EXPECT_EQ("10.0.0.2", second.peerNode.internalAddress);
  EXPECT_EQ(2546, second.peerNode.dataPort);
  EXPECT_EQ(2547, second.peerNode.commandPort);
  EXPECT_EQ("C0FFEE", second.peerNode.password);
  EXPECT_EQ("channel" + local, second.name);
  EXPECT_FALSE(second.encrypted);
  EXPECT_EQ("pkg", second.package.name);

  // A first node that is not local is kept without looking further.
  ReplicationSettings first(addPackage(other, peer));
  // Neither node of this channel is local, and that is accepted; only two local nodes are refused.
  EXPECT_EQ("10.0.0.3", first.peerNode.internalAddress);
  EXPECT_TRUE(first.encrypted);

  const std::string alsoLocal = addNode("10.0.0.4", true);
  try {
    // With both nodes local there is no peer to choose, so the constructor throws.
    ReplicationSettings both(addPackage(alsoLocal, local));
    FAIL() << "two local nodes accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Invalid configuration of replication nodes: one must be local and the other must be non-local",
                 error.what());
  }
}

TEST_F(ReplicationSettingsDatabaseTest, ThrottlerOnlyWithLimitsAndProtocolFromTheSettings) {
  const std::string local = addNode("10.0.0.1", true);
  const DataObjects::ReplicationPackage open = addPackage(local, addNode("10.0.0.2", false));
  ReplicationSettings unlimited(open);
  EXPECT_FALSE(unlimited.throttler);
  EXPECT_EQ("ptcp", unlimited.transferProtocol);

  // The peer comes first here and the local node second, which also gives this channel a different
  // name from the open one.
  const DataObjects::ReplicationPackage limited = addPackage(addNode("10.0.0.3", false), local);
  // One restriction row for this channel is enough to give the settings a throttler; the channel
  // above has none and its pointer stays empty.
  sql->exec(
      "INSERT INTO ReplicationChannelThrottling (RChannelID, weekDay, startRestrictionTime, endRestrictionTime, "
      "maxBandwidthUsageKbps) VALUES ($1, 1, '1900-01-01 08:00', '1900-01-01 17:00', 512)",
      {std::to_string(limited.channelId)});
  // The change is made by a database function, hence the SELECT. It has to come before the next
  // constructor, which then reads "udt" where the earlier object got "ptcp".
  sql->exec("SELECT updateGlobalParam('TransferProtocol', 'udt')");
  ReplicationSettings settings(limited);
  ASSERT_TRUE(settings.throttler);
  EXPECT_TRUE(settings.throttler->exist());
  EXPECT_EQ("udt", settings.transferProtocol);
  // Copies share the throttler.
  ReplicationSettings copy(settings);
  // Comparing the raw pointers shows that the copy holds the same object and not an equal one.
  EXPECT_EQ(settings.throttler.get(), copy.throttler.get());

  // Without a package no protocol is filled in, not even the "ptcp" that a package gets when the
  // setting is untouched.
  ReplicationSettings empty;
  EXPECT_TRUE(empty.encrypted);
  EXPECT_FALSE(empty.throttler);
  EXPECT_EQ("", empty.transferProtocol);
}

}  // namespace
