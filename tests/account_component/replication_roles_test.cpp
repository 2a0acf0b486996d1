// Replication roles, types and the operating-mode change checks against the
// stand-in management service.

#include <gtest/gtest.h>

#include <sstream>

#include "account_component/manager_exception.h"
#include "account_component/replication_roles.h"
#include "tests/standins/management_service/procedure_rows.h"
#include "tests/support/management_api_test.h"
#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using namespace Tolvern;
using Answer = vault_test::ManagementService::Answer;

// Covers how a vault's answers become replication roles and types, how operating modes are kept in
// property sets, and which mode changes are refused. The types read from the session select the
// sets that the change check looks at, so the last test uses the pieces of the earlier ones. Tests
// put answers into the service as lists of strings, and failure turns a raised ManagerException
// into a text and a code to compare.
Answer values(std::vector<std::string> v) { return Answer{std::move(v), {}, false, {}}; }

// The vault's own satellite entry with the settings switch and backup option given.
Answer satelliteEntry(int allowSettings, int backupOption) {
  // Starts from the service's own default row for procedure 215, so just the two values under test
  // differ from a normal entry. The row is one text whose words are parted by white space.
  std::istringstream defaults(rpc_standin::rowOf(management_standin::kProcedureRows, 215)->defaults);
  std::vector<std::string> words;
  for (std::string w; defaults >> w;) words.push_back(w);
  // The entry's own values begin at word 28, so satelliteEntry(1, 2) writes "2" to word 37 and "1"
  // to word 48. The default row must therefore have at least 49 words.
  words[28 + 9] = std::to_string(backupOption);  // after the 28 values of the global configuration
  words[28 + 20] = std::to_string(allowSettings);
  return values(words);
}

// Runs the step and reports both outcomes the same way: an empty text with S_OK when nothing was
// raised, else the message and code of the ManagerException.
std::string failure(const std::function<void()>& step, HRESULT* code) {
  try {
    step();
  } catch (const ManagerException& error) {
    *code = error.code();
    // The message is copied into the returned string while the exception still exists.
    return error.what();
  }
  *code = S_OK;
  return "";
}

class ReplicationRolesTest : public vault_test::ManagementApiTest {};

TEST_F(ReplicationRolesTest, StatusCodesOfOlderVaultsAndRolesOfNewerOnesGiveTheTypes) {
  struct Case {
    std::uint32_t minor;  // of a 6.x vault: the status call; 7.0 the roles call
    std::vector<std::string> answer;
    // A state of 1 means the role is held, and only that yields a type. The older codes 0 to 3
    // each set one role to 1. Codes 4 and 5 set the active role to 2, which gives no type, just as
    // 2 in the four roles of a newer vault does.
    std::vector<std::int32_t> roles;  // active, passive, satellite, base
    std::vector<VaultReplicationType> types;
  } cases[] = {
      {5, {"0"}, {1, 0, 0, 0}, {Replication_Active}},
      {5, {"1"}, {0, 1, 0, 0}, {Replication_Passive}},
      {5, {"2"}, {0, 0, 0, 1}, {Replication_Base_Vault}},
      {5, {"3"}, {0, 0, 1, 0}, {Replication_Satellite_Vault}},
      {5, {"4"}, {2, 0, 0, 0}, {}},  // 1:1 not configured: nothing is pushed
      {5, {"5"}, {2, 0, 0, 0}, {}},
      {5, {"6"}, {0, 0, 0, 0}, {}},
      {5, {"-1"}, {0, 0, 0, 0}, {}},  // a failed read
      {0xFFFF, {"0", "1", "1", "0", "0"}, {0, 1, 1, 0}, {Replication_Passive, Replication_Satellite_Vault}},
      {0xFFFF, {"1", "1", "0", "1", "0"}, {1, 1, 0, 1}, {Replication_Active, Replication_Base_Vault}},
      {0xFFFF, {"2", "2", "2", "2", "0"}, {2, 2, 2, 2}, {}},
      {0xFFFF, {"1", "0", "0", "1", "-1"}, {0, 0, 0, 0}, {}},  // a failed read
  };
  for (const Case& c : cases) {
    // A minor of 0xFFFF is a marker, not a version: it selects a 7.0 session and the roles call.
    const bool roleCall = c.minor == 0xFFFF;
    service->setAnswers(roleCall ? DIVA::DIVA_GET_REPLICATION_ROLES : DIVA::DIVA_GET_REPLICATION_STATUS,
                        {values(c.answer)});
    auto session = roleCall ? connect(5724, 7, 0, 0) : connect(5724, 6, c.minor, 0);
    DIVA::DIVAReplicationRoles roles;
    const bool read = readReplicationRoles(*session, roles);
    // The last value tells whether the read worked. For the older call it is the status code
    // itself, for the newer one the value after the four roles; -1 means failure in both.
    EXPECT_EQ(c.answer.back() != "-1", read) << c.answer.back();
    // After a failed read the roles stay 0 even where the answer held a 1, as in the last row.
    EXPECT_EQ(c.roles, (std::vector<std::int32_t>{roles.activeRoleState, roles.passiveRoleState,
                                                  roles.satelliteRoleState, roles.baseRoleState}))
        << c.answer[0];
    // Reads the roles again by itself. A failed read gives an empty list here and no exception.
    EXPECT_EQ(c.types, replicationTypes(*session)) << c.answer[0];
  }
  // Confirms that both calls were used, so the version really chose between them.
  EXPECT_FALSE(callsOf(DIVA::DIVA_GET_REPLICATION_ROLES).empty());
  EXPECT_FALSE(callsOf(DIVA::DIVA_GET_REPLICATION_STATUS).empty());
}

TEST_F(ReplicationRolesTest, TheBaseVaultRequirement) {
  // The same session serves the three steps while the answers change, so the requirement has to
  // read the roles anew each time.
  auto session = connect(5724, 7, 0, 1);
  HRESULT code = S_OK;
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES, {values({"0", "0", "0", "1", "0"})});
  EXPECT_EQ("", failure([&] { requireBaseVault(*session); }, &code));
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES, {values({"1", "0", "0", "2", "0"})});
  EXPECT_EQ("BAV is required for this operation", failure([&] { requireBaseVault(*session); }, &code));
  EXPECT_EQ(static_cast<HRESULT>(0x80040038), code);
  // The base role is 1 in this answer, but the status of -1 counts first: the failed read has its
  // own text and code, apart from those of a vault that isn't a base.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES, {values({"0", "0", "0", "1", "-1"})});
  EXPECT_EQ("Failed to get vault replication role(s)", failure([&] { requireBaseVault(*session); }, &code));
  EXPECT_EQ(static_cast<HRESULT>(0x8004005A), code);
}

TEST_F(ReplicationRolesTest, ModesOnRecordsFallBackToTheDefault) {
  DIVA::DIVAPropertySets sets;
  std::uint32_t defaultMode = 0;
  // With no sets at all, the default mode is what comes back.
  EXPECT_EQ(0, operatingMode(sets, defaultMode, Replication_Active));
  setOperatingMode(sets, defaultMode, Replication_Active, PausedReplication);
  EXPECT_EQ(PausedReplication, operatingMode(sets, defaultMode, Replication_Active));
  EXPECT_EQ(0u, defaultMode);
  setOperatingMode(sets, defaultMode, Replication_Base_Vault, RedirectedBackups);
  EXPECT_EQ(4u, defaultMode) << "the base type sets the default too";
  EXPECT_EQ(RedirectedBackups, operatingMode(sets, defaultMode, Replication_Satellite_Vault));
  // Property 3 holds the type and property 1 the mode. This set matches the passive type but has
  // no mode, so the default of 4 applies.
  sets.push_back({"", {{3, "1"}}});  // a passive set without a mode
  EXPECT_EQ(4, operatingMode(sets, defaultMode, Replication_Passive));
  sets.push_back({"", {{1, "2"}}});  // a set without a type counts as type 255
  EXPECT_EQ(2, operatingMode(sets, defaultMode, Replication_None));
  setOperatingMode(sets, defaultMode, Replication_Active, Default);
  // The four are active, base, passive and the one without a type. Writing the active mode a
  // second time changes its set and adds none.
  EXPECT_EQ(4u, sets.size()) << "the existing set is written";
  DIVA::DIVAPropertySets stored = sets;
  std::uint32_t storedDefault = defaultMode;
  EXPECT_FALSE(operatingModesDiffer(sets, defaultMode, stored, storedDefault, {Replication_Active}));
  setOperatingMode(sets, defaultMode, Replication_Active, PausedReplication);
  // Only the active mode was changed, so the answer depends on the types asked about: with active
  // in the list the modes differ, with base alone they don't.
  EXPECT_TRUE(
      operatingModesDiffer(sets, defaultMode, stored, storedDefault, {Replication_Base_Vault, Replication_Active}));
  EXPECT_FALSE(operatingModesDiffer(sets, defaultMode, stored, storedDefault, {Replication_Base_Vault}));
}

TEST_F(ReplicationRolesTest, TheOperatingModeChangeChecks) {
  struct Case {
    // The messages print the build directly after the minor number, so 6.1.5 reads "6.15" and
    // 6.2.0 reads "6.20".
    std::uint32_t major, minor, build;
    std::vector<std::string> roles;  // active, passive, satellite, base (7.0 vaults); else the status code
    // On 6.2 a task may change its mode, while an account and a user are refused with different
    // texts.
    int objectType;
    // Mode 4 is refused for a task on 6.2, and on a 7.0 vault that holds the active role. A
    // satellite can take it if the overwrite check passes.
    std::int32_t mode;
    // With settings 1 and backup option 2, a task on a satellite may use mode 4 when this is true
    // and is refused when it is false. An account passes with false.
    bool flag;
    // On a satellite, 0 for the settings refuses the change outright. Backup option 2 refuses mode
    // 2 for a task whether the settings are 1 or 2, while mode 0 passes; option 1 lets mode 2
    // through. A vault that is passive as well is refused before its entry is read, hence -1
    // there.
    int allowSettings, backupOption;  // of the vault's own satellite entry, -1: not read
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {6,
       1,
       5,
       {"0"},
       OTE_TASK,
       2,
       false,
       -1,
       0,
       0x80040042,
       "Operating mode is not supported for vaults with version 6.15"},
      {6, 2, 0, {"0"}, OTE_TASK, 2, false, -1, 0, S_OK, ""},
      {6, 2, 0, {"0"}, OTE_TASK, 4, false, -1, 0, 0x80040042, "6.20 Vault doesn't support operating mode: 4"},
      {6,
       2,
       0,
       {"0"},
       OTE_ACCOUNT,
       2,
       false,
       -1,
       0,
       0x80040042,
       "6.20 Vault doesn't support changing operating mode for account"},
      {6, 2, 0, {"0"}, OTE_USER, 2, false, -1, 0, 0x80040042, "Operating mode is not supported for object: 7"},
      {7,
       0,
       0,
       {"1", "0", "0", "0", "0"},
       OTE_TASK,
       4,
       false,
       -1,
       0,
       0x80040042,
       "[Bypass Satellite] mode is not supported in 1:1 replication"},
      {7, 0, 0, {"1", "0", "0", "0", "0"}, OTE_TASK, 2, false, -1, 0, S_OK, ""},
      {7,
       0,
       0,
       {"0", "1", "1", "0", "0"},
       OTE_TASK,
       2,
       false,
       -1,
       0,
       0x80040043,
       "No operating mode changes allowed on passive vault"},
      {7, 0, 0, {"0", "0", "1", "0", "0"}, OTE_TASK, 2, false, 0, 1, 0x80040044, "No changes allowed on this vault"},
      {7,
       0,
       0,
       {"0", "0", "1", "0", "0"},
       OTE_TASK,
       2,
       false,
       1,
       2,
       0x80040045,
       "Overwrite of global operating mode is not supported"},
      {7, 0, 0, {"0", "0", "1", "0", "0"}, OTE_TASK, 0, false, 1, 2, S_OK, ""},
      {7, 0, 0, {"0", "0", "1", "0", "0"}, OTE_TASK, 4, true, 1, 2, S_OK, ""},
      {7,
       0,
       0,
       {"0", "0", "1", "0", "0"},
       OTE_TASK,
       4,
       false,
       1,
       2,
       0x80040045,
       "Overwrite of global operating mode is not supported"},
      {7, 0, 0, {"0", "0", "1", "0", "0"}, OTE_ACCOUNT, 4, false, 1, 2, S_OK, ""},  // an account's flag counts as set
      {7, 0, 0, {"0", "0", "1", "0", "0"}, OTE_TASK, 2, false, 2, 1, S_OK, ""},
      {7,
       0,
       0,
       {"0", "0", "1", "0", "0"},
       OTE_TASK,
       2,
       false,
       2,
       2,
       0x80040045,
       "Overwrite of global operating mode is not supported"},
      {7, 0, 0, {"0", "0", "0", "1", "0"}, OTE_TASK, 2, false, -1, 0, S_OK, ""},
  };
  for (const Case& c : cases) {
    const bool roleCall = c.major == 7;
    service->setAnswers(roleCall ? DIVA::DIVA_GET_REPLICATION_ROLES : DIVA::DIVA_GET_REPLICATION_STATUS,
                        {values(c.roles)});
    if (c.allowSettings >= 0)
      service->setAnswers(DIVA::DIVA_REPL_GET_SATELLITE, {satelliteEntry(c.allowSettings, c.backupOption)});
    auto session = connect(5724, c.major, c.minor, c.build);
    const std::vector<VaultReplicationType> types = replicationTypes(*session);
    // Without a type there would be no set to check, and a row expecting success could pass for
    // the wrong reason.
    ASSERT_FALSE(types.empty()) << c.text;
    DIVA::DIVAPropertySets sets;
    std::uint32_t defaultMode = 0;
    // Gives each type of the vault the row's mode, so the check finds the requested change
    // whichever type it looks at.
    for (VaultReplicationType type : types) setOperatingMode(sets, defaultMode, type, c.mode);
    // The service is shared by the rows and its record grows, so reads are counted as a
    // difference: exactly one more where the entry is needed, none elsewhere.
    const std::size_t satelliteReads = callsOf(DIVA::DIVA_REPL_GET_SATELLITE).size();
    HRESULT code = S_OK;
    EXPECT_EQ(
        c.text,
        failure([&] { checkOperatingModeChange(*session, c.objectType, sets, defaultMode, c.flag, types); }, &code))
        << c.major << "." << c.minor << "." << c.build << " mode " << c.mode;
    EXPECT_EQ(static_cast<HRESULT>(c.code), code) << c.text;
    EXPECT_EQ(satelliteReads + (c.allowSettings >= 0 ? 1 : 0), callsOf(DIVA::DIVA_REPL_GET_SATELLITE).size()) << c.text;
  }
  // A failed role read while checking.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES,
                      {values({"1", "0", "0", "0", "0"}), values({"1", "0", "0", "0", "-1"})});
  auto session = connect(5724, 7, 0, 0);
  // Uses up the first of the two answers. The check then reads the roles itself and meets the
  // second, whose status is -1, so the error comes from that read and not from the mode.
  const std::vector<VaultReplicationType> types = replicationTypes(*session);
  DIVA::DIVAPropertySets sets;
  HRESULT code = S_OK;
  EXPECT_EQ("Failed to get vault replication role(s)",
            failure([&] { checkOperatingModeChange(*session, OTE_TASK, sets, 0, false, types); }, &code));
  EXPECT_EQ(static_cast<HRESULT>(0x8004005A), code);
}

}  // namespace
