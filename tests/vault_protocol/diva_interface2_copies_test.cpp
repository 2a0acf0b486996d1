// Copies between vaults and pools added to tasks, as the stand-in
// management service decodes them with its own layouts.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "tests/support/hex_text.h"
#include "tests/support/management_service.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using namespace DIVA;
using DIVA::DIVAInterface::ConnectionDetails;
using DIVA::DIVAInterface::DIVAInterface2;
using vault_test::ManagementService;
using Values = std::vector<std::string>;

// Holds a target and a source whose texts are all different, so the order in which the service
// decodes them shows where each field was sent. The connections differ only in the protocol
// version.
class DIVAInterface2CopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_setconfignum("UseNeedPIF", 999);
    service = std::make_unique<ManagementService>();
    target.server = ServerInfo{"a", "b", "c", "d", "e"};
    target.number1 = 1;
    target.number2 = 2;
    target.number3 = 3;
    target.database = DbServerInfo{"d1", "d2", "d3", "d4", "d5", "d6"};
    source = ServerInfo{"s1", "s2", "s3", "s4", "s5"};
  }
  // The program version is fixed at 6.0.0 and the user name is empty, so there is no authorisation
  // and any difference between two requests comes from the protocol version.
  std::unique_ptr<DIVAInterface2> connect(std::uint32_t protocol) {
    service->setVersions(protocol, 6, 0, 0);
    return std::make_unique<DIVAInterface2>(ConnectionDetails("127.0.0.1", service->port(), "", "", ""), 0,
                                            DivaClientEnum{0});
  }
  ManagementService::Call last() { return service->calls().back(); }
  // Values [from, from + count) of the last call's argument.
  Values slice(std::size_t from, std::size_t count) {
    // The argument is copied once so that both iterators belong to the same vector; two calls of
    // last() would give two. The range is not checked, so from + count must not exceed the number
    // of values.
    const Values all = last().argument;
    return Values(all.begin() + static_cast<std::ptrdiff_t>(from),
                  all.begin() + static_cast<std::ptrdiff_t>(from + count));
  }

  std::unique_ptr<ManagementService> service;
  CopyTarget target;
  ServerInfo source;
};

TEST_F(DIVAInterface2CopiesTest, CopyObjectSendsTheTargetsServerInDeclarationOrderToOldVaults) {
  CopySource task;
  task.type = CopyObjectType{5};
  task.id = 42;
  StorageMap map;
  map.storageClass = 1;
  map.firstName = "f";
  map.secondName = "g";
  NameResolution name;
  name.type = CopyObjectType{2};
  name.id = 3;
  name.newName = "n, m";
  // The two sides of the change: 5499 is the last version with the old request layout and 5500 the
  // first with the new one.
  for (std::uint32_t protocol : {5499u, 5500u}) {
    SCOPED_TRACE(protocol);
    auto vault = connect(protocol);
    EXPECT_EQ(1, vault->CopyObject(source, {task}, target, {map}, {name}, CopyOption{7}));
    ASSERT_TRUE(last().decoded);
    // The literal is split because a hexadecimal escape takes in all hex digits that follow, so
    // "\x1f42" would be read as one character.
    EXPECT_EQ((Values{"5\x1f" "42"}), slice(0, 1));
    // Before 5500 the target's server goes out as declared, a b c d e. From 5500 on it goes out as
    // b c a e d.
    EXPECT_EQ(protocol < 5500 ? (Values{"a", "b", "c", "d", "e"}) : (Values{"b", "c", "a", "e", "d"}), slice(1, 5));
    EXPECT_EQ((Values{"1", "2", "3"}), slice(6, 3));
    // One value for the copy list, five server texts and three numbers make 9. The six database
    // texts, sent from 5500 on, move the rest to 15.
    const std::size_t afterTarget = protocol < 5500 ? 9 : 15;
    if (protocol >= 5500) {
      EXPECT_EQ((Values{"d1", "d2", "d3", "d4", "d5", "d6"}), slice(9, 6));
    }
    // Storage map, name resolution, option 7 and the source server. The source is sent in the
    // swapped order at both versions, unlike the target.
    EXPECT_EQ((Values{"1\x1f" "f\x1fg", "2\x1f" "3\x1fn, m", "7", "s2", "s3", "s1", "s5", "s4"}), slice(afterTarget, 8));
  }
  auto vault = connect(5724);
  EXPECT_EQ(1, vault->CopyObject(source, {}, target, {}, {}, CopyOption{0}));
  // The list comes first in the arguments, which begin at byte 44, so these four bytes are its
  // count.
  EXPECT_EQ("00000000", vault_test::hex(last().raw.substr(44, 4)));  // an empty list is one zero word
  EXPECT_EQ("", slice(0, 1)[0]);
}

TEST_F(DIVAInterface2CopiesTest, CopyPhysicalDataAlwaysSwapsTheServersTexts) {
  CopiedObjectMap copied;
  copied.type = CopyObjectType{4};
  copied.firstId = 7;
  copied.secondId = 9;
  for (std::uint32_t protocol : {5499u, 5500u}) {
    SCOPED_TRACE(protocol);
    auto vault = connect(protocol);
    // The service answers procedure 107 with -4 to show that the status is handed back to the
    // caller and not turned into an exception.
    service->setAnswers(107, {{{"-4"}, {}, false, {}}});
    EXPECT_EQ(-4, vault->CopyPhysicalData(source, target, {}, {copied}, true));
    ASSERT_TRUE(last().decoded);
    const Values all = last().argument;
    // The copied objects lead the request and the empty list follows, the reverse of the parameter
    // order. Both servers are swapped even at 5499, where CopyObject still sends the target as
    // declared.
    EXPECT_EQ((Values{"4\x1f" "7\x1f" "9", "", "s2", "s3", "s1", "s5", "s4", "b", "c", "a", "e", "d", "1", "2", "3"}),
              slice(0, 15));
    // Fifteen values and the closing flag make 16; the six database texts between them make 22
    // from 5500 on.
    EXPECT_EQ(protocol < 5500 ? 16u : 22u, all.size());
    EXPECT_EQ("1", all.back());
  }
}

TEST_F(DIVAInterface2CopiesTest, AddPoolToTaskCarriesThePoolsFields) {
  auto vault = connect(5724);
  DataObjects::PoolDataObject pool;
  pool.poolGuid = "guid";
  // 0x100000002 is 4294967298. It needs more than 32 bits, so a size cut to one word would arrive
  // as 2.
  pool.physicalSize = VBigInt(std::int64_t{0x100000002});
  pool.usedSize = VBigInt(std::int64_t{5});
  pool.poolVersion = 60;
  pool.storageLocations = {"l1", "l2", "l3"};
  EXPECT_EQ(1, vault->addPoolToTask("task", pool, false));
  ASSERT_TRUE(last().decoded);
  // The physical size travels before the GUID and the used size after it. The last 0 is the false
  // passed as the third parameter.
  EXPECT_EQ((Values{"task", "4294967298", "guid", "0", "5", "60", "l1", "l2", "l3", "0"}), last().argument);
}

}  // namespace
