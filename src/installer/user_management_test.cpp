/*
 * Runs the account exports against real Unix accounts and groups, and the hidden-account method
 * against a registry key that cannot be made. The Accounts fixture creates its own groups, names
 * them in the registry as the Administrators group and the holders of the logon rights, and
 * records each account tool run that the platform layer reports. Tests take their user names from
 * userName, which also puts them on the lists that TearDown removes. A name must be on those lists
 * before its account is created, or a failed test would leave the account on the machine. Results
 * are checked through the system's own user and group look-ups as well as through the exports.
 */
#include "installer/user_management.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "jobs/process_services.h"
#include "platform/account_rights.h"
#include "platform/accounts.h"
#include "platform/case_blind.h"
#include "platform/environment.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/run_program.h"
#include "tests/support/test_account.h"

namespace {

bool inGroup(const std::string& user, const std::string& group) {
  std::vector<std::string> groups;
  platform::local_groups_of(user, groups);
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// A failed ASSERT_EQ returns from this helper only, so the calling test goes on with the failure
// recorded.
void setString(const char* keyPath, const std::string& name, const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size counts the terminating null, which REG_SZ data is expected to include.
  ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Accounts and groups of this test process only (unique names), removed
// at the end whatever happened. The Administrators group and the rights'
// groups are groups of our own, named in this test's registry.
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skips come before any group or registry value is made, so a skipped test has nothing to
    // undo.
    if (::geteuid() != 0) GTEST_SKIP() << "account tests need root";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/gpasswd", "/usr/sbin/groupadd"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    VAULT_REQUIRE_TEST_ACCOUNT(pam_);  // the PAM configuration for password checks
    // The remainder keeps names short: process 1234567 gives "vt34567", and with a three-letter
    // tag a name has at most ten characters.
    prefix_ = "vt" + std::to_string(::getpid() % 100000);
    administrators_ = newGroup("adm");
    serviceLogon_ = newGroup("svc");
    batchLogon_ = newGroup("bat");
    // From here on the Administrators SID and both rights lead to the groups just made, so the
    // code under test changes their membership and not that of the machine's own groups.
    setString(platform::kBuiltinGroupsKey, platform::kAdministratorsSid, administrators_);
    setString(platform::kAccountRightsKey, "SeServiceLogonRight", serviceLogon_);
    setString(platform::kAccountRightsKey, "SeBatchLogonRight", batchLogon_);
    // The observer holds this fixture's address, so TearDown has to unset it before the fixture is
    // destroyed.
    platform::set_account_tool_observer([this](const std::vector<std::string>& argv) { runs_.push_back(argv); });
    corvell_testing::useInstallationLog("accounts.log");
    char computer[MAX_PATH + 1];
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    computer_ = computer;
  }
  void TearDown() override {
    platform::set_account_tool_observer(nullptr);
    // Users go before groups, because groupdel refuses a group that is still some user's primary
    // group. The look-ups pass over names that a test never created or has already removed.
    for (const std::string& user : users_) {
      if (::getpwnam(user.c_str())) vault_test::runProgram({"/usr/sbin/userdel", "--", user.c_str()});
    }
    for (const std::string& group : groups_) {
      if (::getgrnam(group.c_str())) vault_test::runProgram({"/usr/sbin/groupdel", "--", group.c_str()});
    }
  }

  std::string newGroup(const std::string& tag) {
    const std::string name = prefix_ + tag;
    // Recorded before groupadd runs, so the group is cleaned up even if the test stops right
    // after.
    groups_.push_back(name);
    EXPECT_EQ(vault_test::runProgram({"/usr/sbin/groupadd", "--system", "--", name.c_str()}), 0);
    return name;
  }
  // A unique user name, removed at the end (with its own group).
  std::string userName(const std::string& tag) {
    // Only reserves the name; the test creates the account itself. The name goes on the group list
    // too, for the group that is made along with the user.
    const std::string name = prefix_ + tag;
    users_.push_back(name);
    groups_.push_back(name);
    return name;
  }
  // Joins the recorded commands, one line per run, so that a test can search them all for a
  // password or print them on failure.
  std::string allRuns() const {
    std::string all;
    for (const auto& argv : runs_) {
      for (const std::string& word : argv) all += word + " ";
      all += "\n";
    }
    return all;
  }

  vault_test::TestAccount pam_;
  std::string prefix_, administrators_, serviceLogon_, batchLogon_, computer_;
  std::vector<std::string> users_, groups_;
  // One argument vector per tool run, filled by the observer from SetUp.
  std::vector<std::vector<std::string>> runs_;
};

TEST_F(Accounts, AddAndRemove) {
  const std::string user = userName("a");
  const std::string password = "Pw-" + prefix_ + "-Secret";
  // This entry is still there after the add only if AddUserAccount does not clear the list.
  Corvell::g_DLLErrors.append("kept");
  EXPECT_EQ(AddUserAccount(user.c_str(), "The vault's services", "Vault Service", password.c_str()), 0);
  EXPECT_EQ(Corvell::g_DLLErrors.texts().size(), 1u);  // this export leaves the list alone
  // getpwnam returns storage that later look-ups may overwrite, so the entry is checked before
  // other account calls are made.
  const passwd* entry = ::getpwnam(user.c_str());
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->pw_shell, "/usr/sbin/nologin");
  EXPECT_STREQ(entry->pw_gecos, "Vault Service");
  EXPECT_TRUE(inGroup(user, administrators_));
  EXPECT_EQ(VerifyAccountPassword(user.c_str(), password.c_str()), 0);
  // The machine-qualified spelling must reach the same account as the bare name.
  EXPECT_EQ(VerifyAccountPassword((computer_ + "\\" + user).c_str(), password.c_str()), 0);
  EXPECT_EQ(VerifyAccountPassword(user.c_str(), (password + "x").c_str()), -1);
  EXPECT_EQ(VerifyAccountPassword(user.c_str(), ""), -1);

  // An existing account: its error, and it does not join the group.
  const std::string outside = userName("b");
  // Made with the tool directly, so the account exists without ever having been in the
  // administrators group.
  ASSERT_EQ(vault_test::runProgram({"/usr/sbin/useradd", "--system", "-M", "-U", "--", outside.c_str()}), 0);
  EXPECT_EQ(AddUserAccount(outside.c_str(), "", "", password.c_str()), static_cast<int>(NERR_UserExists));
  EXPECT_FALSE(inGroup(outside, administrators_));
  EXPECT_NE(corvell_testing::installationLog("accounts.log").find("Failed to add user account"), std::string::npos);

  // No name that is no Unix name reaches a tool.
  runs_.clear();
  // Two kinds of refusal: a malformed name gives NERR_BadUsername, while a well-formed one from a
  // foreign domain, in either spelling, gives ERROR_NONE_MAPPED.
  EXPECT_EQ(AddUserAccount("Bad Name!", "", "", "x"), static_cast<int>(NERR_BadUsername));
  EXPECT_EQ(AddUserAccount("-rf", "", "", "x"), static_cast<int>(NERR_BadUsername));
  EXPECT_EQ(AddUserAccount("OTHERDOMAIN\\someone", "", "", "x"), static_cast<int>(ERROR_NONE_MAPPED));
  EXPECT_EQ(RemoveUserAccount("someone@OTHERDOMAIN"), static_cast<int>(ERROR_NONE_MAPPED));
  EXPECT_TRUE(runs_.empty()) << allRuns();

  EXPECT_EQ(RemoveUserAccount(user.c_str()), 0);
  EXPECT_EQ(::getpwnam(user.c_str()), nullptr);
  // A second removal reports the missing user instead of succeeding quietly.
  EXPECT_EQ(RemoveUserAccount(user.c_str()), static_cast<int>(NERR_UserNotFound));
}

TEST_F(Accounts, AnAdministratorsGroupThatCannotBeFoundLeavesTheAccountOutside) {
  // Replaces the name stored by SetUp with that of a group that was never created, so the look-up
  // by SID has nothing to find.
  setString(platform::kBuiltinGroupsKey, platform::kAdministratorsSid, prefix_ + "none");
  const std::string user = userName("c");
  EXPECT_EQ(AddUserAccount(user.c_str(), "", "", "Pw-1-Secret"), 0);
  EXPECT_NE(::getpwnam(user.c_str()), nullptr);
  EXPECT_FALSE(inGroup(user, administrators_));
  EXPECT_NE(corvell_testing::installationLog("accounts.log").find("Failed to resolve localized 'Administrators' group name"),
            std::string::npos);
}

TEST_F(Accounts, ServiceAccountGetsItsRightsAndIsHidden) {
  const std::string plain = userName("d");
  const std::string upper = userName("e");
  const std::string mailStyle = userName("f");
  const std::string password = "Pw-" + prefix_ + "-Service";
  struct Case {
    std::string given, local;
  } cases[] = {{plain, plain}, {computer_ + "\\" + upper, upper}, {mailStyle + "@" + computer_, mailStyle}};
  for (const Case& c : cases) {
    EXPECT_EQ(CreateTarnexServiceAccount(c.given.c_str(), "Vault", "Vault Service", password.c_str()), 0) << c.given;
    EXPECT_TRUE(inGroup(c.local, administrators_));
    EXPECT_TRUE(inGroup(c.local, serviceLogon_));
    EXPECT_TRUE(inGroup(c.local, batchLogon_));
    EXPECT_TRUE(sys_check_single_user_priv(c.local.c_str(), "SeServiceLogonRight", nullptr));
    EXPECT_EQ(IsValidUser(c.given.c_str()), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, Corvell::kHiddenAccountsKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    // Starts at 7 so that a query which writes nothing cannot pass for the expected 0.
    DWORD value = 7, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, c.local.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 0u);
    RegCloseKey(key);
  }
  // The account exists from the first case, so the add step fails and its error comes back
  // unchanged.
  EXPECT_EQ(CreateTarnexServiceAccount(plain.c_str(), "", "", password.c_str()), static_cast<int>(NERR_UserExists));

  // No password in an argument vector or the log.
  EXPECT_EQ(allRuns().find(password), std::string::npos) << allRuns();
  EXPECT_EQ(corvell_testing::installationLog("accounts.log").find(password), std::string::npos);
  // Proves that the password step was among the recorded runs; otherwise the search for the
  // password above could pass merely because that step was never seen.
  bool chpasswd = false;
  for (const auto& argv : runs_) chpasswd |= argv[0] == "/usr/sbin/chpasswd";
  EXPECT_TRUE(chpasswd);
}

TEST_F(Accounts, IsValidUserTable) {
  const std::string adminWithRight = userName("g"), adminOnly = userName("h"), rightOnly = userName("i");
  // Created with the tool and not through AddUserAccount, which would put all three in the
  // administrators group and spoil the table.
  for (const std::string& user : {adminWithRight, adminOnly, rightOnly}) {
    ASSERT_EQ(vault_test::runProgram({"/usr/sbin/useradd", "--system", "-M", "-U", "--", user.c_str()}), 0);
  }
  ASSERT_EQ(platform::add_local_group_member(administrators_, adminWithRight), 0u);
  ASSERT_EQ(platform::add_local_group_member(serviceLogon_, adminWithRight), 0u);
  ASSERT_EQ(platform::add_local_group_member(administrators_, adminOnly), 0u);
  ASSERT_EQ(platform::add_local_group_member(serviceLogon_, rightOnly), 0u);
  // Adding a member twice is reported as an error of its own and not as success.
  EXPECT_EQ(platform::add_local_group_member(serviceLogon_, rightOnly), static_cast<DWORD>(ERROR_MEMBER_IN_ALIAS));
  // Only the user with both memberships is valid. Either one alone, an empty name and an unknown
  // user all give 0.
  struct Case {
    std::string user;
    int valid;
  } cases[] = {{adminWithRight, 1}, {adminOnly, 0}, {rightOnly, 0}, {"", 0}, {prefix_ + "nobody", 0}};
  for (const Case& c : cases) EXPECT_EQ(IsValidUser(c.user.c_str()), c.valid) << c.user;
  EXPECT_EQ(IsValidUser(nullptr), 0);

  std::string sid;
  ASSERT_EQ(platform::account_sid(adminOnly, sid), 0u);
  // Ordinary users get a SID built from their uid, so uid 1001 gives "S-1-22-1-1001".
  EXPECT_EQ(sid, "S-1-22-1-" + std::to_string(::getpwnam(adminOnly.c_str())->pw_uid));
  // The registry names this group as the Administrators group, so it answers with the built-in
  // SID; the service group has no such entry and gets one built from its gid.
  EXPECT_EQ(platform::group_sid(administrators_), "S-1-5-32-544");
  EXPECT_EQ(platform::group_sid(serviceLogon_), "S-1-22-2-" + std::to_string(::getgrnam(serviceLogon_.c_str())->gr_gid));
  // The capitals differ from the table's spelling, which checks that case is ignored.
  EXPECT_EQ(Corvell::UserManagement::LookupSid("NT AUTHORITY\\SYSTEM"), "S-1-5-18");
  EXPECT_EQ(Corvell::UserManagement::LookupSid("Everyone"), "S-1-1-0");
  EXPECT_EQ(Corvell::UserManagement::LookupSid("OTHER\\x"), "");

  // A right the table does not name yet gets a group of its own, recorded.
  const std::string right = "Vt" + prefix_.substr(2) + "Right";
  // Prefix "vt1234" gives the right "Vt1234Right" and, in folded case, the group "vt1234right".
  // The group is listed before the grant creates it, so that TearDown removes it.
  groups_.push_back(platform::fold_case(right));
  EXPECT_EQ(platform::grant_account_right(adminOnly, right), 0u);
  EXPECT_TRUE(inGroup(adminOnly, platform::fold_case(right)));
  EXPECT_TRUE(sys_check_single_user_priv(adminOnly.c_str(), right.c_str(), nullptr));
  EXPECT_EQ(platform::grant_account_right(adminOnly, right), 0u);  // held already
  EXPECT_EQ(platform::grant_account_right("OTHER\\x", right), static_cast<DWORD>(ERROR_NONE_MAPPED));
}

TEST_F(Accounts, TheVaultServiceAccount) {
  // "VaultService" is one name for the whole machine: one test process at a time.
  const int lock = ::open("/tmp/vault-test-account.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // Waits until any other test process has let go of the lock; closing the descriptor releases it.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Checked before the name goes on the clean-up lists, so TearDown cannot delete an account that
  // belongs to the machine.
  if (::getpwnam("vaultservice") != nullptr) {
    ::close(lock);
    GTEST_SKIP() << "this machine has a vaultservice account of its own";
  }
  users_.push_back("vaultservice");
  groups_.push_back("vaultservice");
  EXPECT_EQ(VaultServiceUserExists(), 0);
  // With no account yet, the change must report the missing user and not create one.
  EXPECT_EQ(ChangeVaultServicePassword("Pw-Whatever-1"), static_cast<int>(NERR_UserNotFound));
  ASSERT_EQ(AddUserAccount("VaultService", "", "", "Pw-First-1"), 0);
  EXPECT_EQ(VaultServiceUserExists(), 1);
  EXPECT_EQ(ChangeVaultServicePassword("Pw-Second-2"), 0);
  EXPECT_EQ(VerifyAccountPassword("VaultService", "Pw-Second-2"), 0);
  // The old password must stop working, which shows that it was replaced.
  EXPECT_EQ(VerifyAccountPassword("VaultService", "Pw-First-1"), -1);
  EXPECT_EQ(allRuns().find("Pw-Second-2"), std::string::npos);
  EXPECT_EQ(RemoveUserAccount("VaultService"), 0);
  EXPECT_EQ(VaultServiceUserExists(), 0);
  ::close(lock);
}

}  // namespace

// The registry gives its error in its result: a key that cannot be made
// answers that error, not whatever an earlier call left as the last error.
TEST(HideAccountAtLogon, AKeyThatCannotBeMadeGivesTheRegistrysError) {
  // Creating the parent key first makes sure that its folder exists on disk for the search below.
  HKEY parent = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &parent, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(parent);
  std::filesystem::path winlogon;
  // Searches the registry's tree for the folder by name, so the test does not depend on where the
  // layer puts a hive.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::vault_root() + "/registry")) {
    if (entry.is_directory() && entry.path().filename() == "Winlogon") winlogon = entry.path();
  }
  ASSERT_FALSE(winlogon.empty());
  // A file where the key's folder belongs.
  std::ofstream(winlogon / "SpecialAccounts") << "not a key";
  HKEY key = nullptr;
  // The registry's own answer becomes the expected value, so no particular error code is assumed.
  const LONG refused = RegCreateKeyExA(HKEY_LOCAL_MACHINE, Corvell::kHiddenAccountsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                       nullptr, &key, nullptr);
  ASSERT_NE(refused, ERROR_SUCCESS);
  // Each value is planted as the last error before the call. A method that read it would answer 0
  // in the first round, which callers take for success, and ERROR_ALREADY_EXISTS in the second.
  for (const DWORD stale : {DWORD{ERROR_SUCCESS}, DWORD{ERROR_ALREADY_EXISTS}}) {
    SetLastError(stale);
    EXPECT_EQ(Corvell::UserManagement::HideAccountAtLogon("someone"), refused) << stale;
  }
}
