// Online storage locations against the stand-in management service: save
// (tests, replacing, refusals), remove, get, list, the group-name lists and
// the UNC tests.

#include <gtest/gtest.h>

#include "account_component/collection_impl.h"
#include "account_component/manager.h"
#include "account_component/storage_location.h"
#include "foundation/password_encryptor.h"
#include "platform/safe_array.h"
#include "tests/account_component/tolvern_vault_test.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using namespace Tolvern;
using vault_test::TolvernVaultTest;

constexpr std::uint32_t kTestRest = 266;

// The mark goes before each part but the first, so an empty list gives an empty string and a
// single part comes back as it is.
std::string joined(const std::vector<std::string>& parts, const char* mark) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? mark : "") + parts[i];
  return text;
}
// Locations of a group as the stand-in writes them: code, path, formatting
// policy, storage policy, read-only, then a share's user, password, domain
// and default flag.
std::string share(const std::string& path, const std::string& password = "") {
  // RemoveGetListAndGroupNames reads the d back as the domain, so the order of the fields matters
  // here.
  return joined({"1", path, "4", "P", "0", "u", password, "d", "0"}, "\x1d");
}
std::string plain(const std::string& path) { return joined({"0", path, "4", "P", "0"}, "\x1d"); }
// The separators nest: \x1d between the fields of a location, \x1c between locations, \x1f between
// the fields of a group and, in the fixture's groups(), \x1e between groups.
std::string group(const std::string& name, const std::vector<std::string>& locations) {
  return joined({name, joined(locations, "\x1c"), "0", "0"}, "\x1f");
}

class StorageLocationTest : public TolvernVaultTest {
 protected:
  void SetUp() override {
    TolvernVaultTest::SetUp();
    vaultVersion(7, 0, 0);
    // The share is stored in upper case beside a plain path, so a save of the same share in lower
    // case shows at once what is replaced and what is kept.
    groups({group("Online", {share("\\\\SRV\\SHARE\\"), plain("E:\\data\\")})});
  }
  // Runs before the base destructor, so the location and the manager are released while the
  // connection still exists.
  ~StorageLocationTest() override {
    location->Release();
    manager->Release();
  }
  // Sets the answer to the request for the groups: one text, then "1". An empty list still answers
  // "1", which sets it apart from a failed read.
  void groups(const std::vector<std::string>& list) {
    service->setAnswers(DIVA::DIVA_GET_ONLINE_STORAGE_GROUPS, {values({joined(list, "\x1e"), "1"})});
  }
  // A failed ASSERT leaves only this helper; the calling test goes on with the old value.
  void set(HRESULT (IStorageLocation::*put)(BSTR), const std::string& value) {
    platform::ScopedBstr text(value);
    ASSERT_EQ(S_OK, (location->*put)(text.get()));
  }
  // The groups the last save sent.
  std::string saved() { return lastArgument(DIVA::DIVA_SAVE_ONLINE_STORAGE_GROUPS)[0]; }

  CManager* manager = new CManager;
  CStorageLocation* location = new CStorageLocation;
};

TEST_F(StorageLocationTest, SavingAShareTestsItAndReplacesTheSamePath) {
  set(&IStorageLocation::put_OnlineGroup, "Online");
  set(&IStorageLocation::put_location, "\\\\srv\\share");
  set(&IStorageLocation::put_user, "backup");
  set(&IStorageLocation::put_Password, "pw");
  ASSERT_EQ(S_OK, manager->setOnlineStorageLocation(connection, location));
  // Arguments used below: 0 is the path, 4 the user, 5 the encrypted password and 7 is "1" for
  // default credentials or "0" for the location's own.
  const auto tested = lastArgument(DIVA::DIVA_TEST_UNC);
  EXPECT_EQ("\\\\srv\\share\\", tested[0]) << "a backslash appended";
  EXPECT_EQ("backup", tested[4]);
  EXPECT_EQ("pw", PasswordEncryptor::decrypt(tested[5])) << "the password leaves protected";
  EXPECT_EQ("0", tested[7]) << "own credentials";
  const std::string sent = saved();
  EXPECT_NE(std::string::npos, sent.find("\\\\srv\\share\\"));
  EXPECT_EQ(std::string::npos, sent.find("SRV")) << "the entry of the same path in other case is replaced";
  EXPECT_EQ(sent.find("E:\\data\\") < sent.find("\\\\srv"), true) << "the new one goes at the end";

  // No user: default credentials, none sent.
  set(&IStorageLocation::put_user, "");
  // The location still holds the password "pw"; the empty user alone turns argument 7 to "1" and
  // leaves argument 5 empty.
  ASSERT_EQ(S_OK, location->update(connection));
  EXPECT_EQ("1", lastArgument(DIVA::DIVA_TEST_UNC)[7]);
  EXPECT_EQ("", lastArgument(DIVA::DIVA_TEST_UNC)[5]);

  // An answer of "0" means the path failed its test and the save is refused. The message quotes
  // the path as it was set, without the added backslash.
  service->setAnswers(DIVA::DIVA_TEST_UNC, {values({"0"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040063), location->update(connection));
  EXPECT_EQ("Network path \\\\srv\\share failed validation", description());
}

TEST_F(StorageLocationTest, RestPlainAndRefusedSaves) {
  set(&IStorageLocation::put_OnlineGroup, "Online");
  set(&IStorageLocation::put_location, "cloud:bucket/x");
  // This path is tested through kTestRest instead of DIVA_TEST_UNC, and its forward slash is
  // accepted, unlike the one in F:/pool below.
  ASSERT_EQ(S_OK, location->update(connection));
  EXPECT_EQ(1u, callsOf(kTestRest).size());
  EXPECT_EQ("cloud:bucket/x", lastArgument(kTestRest)[0]) << "nothing appended";

  set(&IStorageLocation::put_location, "F:\\pool");
  ASSERT_EQ(S_OK, location->update(connection));
  EXPECT_NE(std::string::npos, saved().find("F:\\pool\\"));
  EXPECT_TRUE(callsOf(DIVA::DIVA_TEST_UNC).empty()) << "a plain path is not tested";

  // saveAnswer is the reply to the save and errors the reply to DIVA_GET_ERRORS. The first three
  // cases would let the save succeed, so their refusals come from the checks on path and group.
  struct Case {
    const char* group;
    const char* path;
    std::vector<std::string> saveAnswer;
    std::vector<std::string> errors;
    HRESULT code;
    const char* text;
  };
  // The group "online" is not found beside "Online", so group names are matched by case although
  // paths are not. In the "0" case the text comes from the error entry, in the "-1" case, which
  // has no entry, it is a general sentence. "7\x1f" is a literal of its own because the D of
  // "Disk" is a hex digit and would otherwise become part of the escape.
  const Case cases[] = {
      {"Online", "", {"1"}, {"0", ""}, static_cast<HRESULT>(0x80040063), "Path  is not absolute."},
      {"Online",
       "F:/pool",
       {"1"},
       {"0", ""},
       static_cast<HRESULT>(0x80040063),
       "Path F:/pool contains invalid characters."},
      {"online", "F:\\pool", {"1"}, {"0", ""}, static_cast<HRESULT>(0x80040062), "Failed to locate Group"},
      {"Online",
       "F:\\pool",
       {"0"},
       {"0",
        "7\x1f"
        "Disk full"},
       static_cast<HRESULT>(0x80040056),
       "Disk full"},
      {"Online",
       "F:\\pool",
       {"-1"},
       {"0", ""},
       static_cast<HRESULT>(0x80040056),
       "Failed to save online storage location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    set(&IStorageLocation::put_OnlineGroup, c.group);
    set(&IStorageLocation::put_location, c.path);
    service->setAnswers(DIVA::DIVA_SAVE_ONLINE_STORAGE_GROUPS, {values(c.saveAnswer)});
    service->setAnswers(DIVA::DIVA_GET_ERRORS, {values(c.errors)});
    EXPECT_EQ(c.code, location->update(connection)) << c.text;
    EXPECT_EQ(c.text, description());
  }
  // Groups that could not be read are never written back.
  service->setAnswers(DIVA::DIVA_SAVE_ONLINE_STORAGE_GROUPS, {values({"1"})});
  // Only the second value tells a failed read from a vault without groups, since the text is empty
  // in both. A save sends the groups as one text, so saving after a failed read could lose those
  // already stored.
  service->setAnswers(DIVA::DIVA_GET_ONLINE_STORAGE_GROUPS, {values({"", "-1"})});
  // Taken after the cases above, so the comparison at the end covers just the update and the
  // removal that follow.
  const std::size_t saves = callsOf(DIVA::DIVA_SAVE_ONLINE_STORAGE_GROUPS).size();
  EXPECT_EQ(static_cast<HRESULT>(0x80040062), location->update(connection));
  platform::ScopedBstr online(std::string("Online"));
  // SetUp's group has this path, so the refusal comes from the failed read and not from an unknown
  // location.
  platform::ScopedBstr path(std::string("E:\\data\\"));
  EXPECT_EQ(static_cast<HRESULT>(0x80040062),
            manager->removeOnlineStorageLocation(connection, online.get(), path.get()));
  EXPECT_EQ(saves, callsOf(DIVA::DIVA_SAVE_ONLINE_STORAGE_GROUPS).size());
}

TEST_F(StorageLocationTest, RemoveGetListAndGroupNames) {
  const std::string stored = PasswordEncryptor::encrypt("pw", PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
  groups({group("Online", {share("\\\\SRV\\SHARE\\", stored), plain("E:\\data\\")})});
  platform::ScopedBstr online(std::string("Online"));
  platform::ScopedBstr path(std::string("\\\\srv\\share\\"));
  IDispatch* found = nullptr;
  // The lower-case path finds the entry, and the object returned carries the stored spelling, not
  // the one asked for.
  ASSERT_EQ(S_OK, manager->getOnlineStorageLocation(connection, online.get(), path.get(), &found));
  // The cast is unchecked and relies on the manager returning a CStorageLocation, because fields()
  // is read from the class and not through IDispatch.
  const LocationFields fields = static_cast<CStorageLocation*>(found)->fields();
  EXPECT_EQ("\\\\SRV\\SHARE\\", fields.path);
  EXPECT_EQ("pw", fields.password) << "deciphered for the administrator";
  EXPECT_EQ("d", fields.domain);
  found->Release();

  ICollection* all = nullptr;
  ASSERT_EQ(S_OK, manager->getOnlineStorageLocations(connection, online.get(), &all));
  LONG count = 0;
  all->get_Count(&count);
  EXPECT_EQ(2, count);
  all->Release();

  ASSERT_EQ(S_OK, manager->removeOnlineStorageLocation(connection, online.get(), path.get()));
  EXPECT_EQ(std::string::npos, saved().find("SHARE"));
  EXPECT_NE(std::string::npos, saved().find("E:\\data\\"));
  platform::ScopedBstr missing(std::string("Z:\\none\\"));
  // A path missing from a group that exists gives 0x80040063; a missing group or an unreadable
  // list gives 0x80040062.
  EXPECT_EQ(static_cast<HRESULT>(0x80040063),
            manager->removeOnlineStorageLocation(connection, online.get(), missing.get()));
  EXPECT_EQ("Failed to locate location", description());

  SAFEARRAY* names = nullptr;
  ASSERT_EQ(S_OK, manager->getOnlineGroupList(connection, &names));
  // Starts at a value that neither check expects. One group gives an upper bound of 0, and an
  // empty array gives -1, one below its lower bound of 0.
  LONG upper = -2;
  SafeArrayGetUBound(names, 1, &upper);
  EXPECT_EQ(0, upper);
  SafeArrayDestroy(names);
  groups({});
  // Cleared so that the null check below sees what this call stored and not the pointer just
  // destroyed.
  names = nullptr;
  ASSERT_EQ(S_OK, manager->getOnlineGroupList(connection, &names));
  ASSERT_NE(nullptr, names) << "no groups: an empty array, not a null one";
  SafeArrayGetUBound(names, 1, &upper);
  EXPECT_EQ(-1, upper);
  SafeArrayDestroy(names);
  // The three methods share one signature, so a member pointer can call each in turn; only success
  // is checked, not the names.
  for (auto list : {&CManager::getSecondayGroupList, &CManager::getArchiveGroupList, &CManager::getWorkareaGroupList}) {
    names = nullptr;
    ASSERT_EQ(S_OK, (manager->*list)(connection, &names));
    SafeArrayDestroy(names);
  }
}

TEST_F(StorageLocationTest, UncTestsByCredentialsMode) {
  set(&IStorageLocation::put_location, "\\\\srv\\share");
  set(&IStorageLocation::put_user, "own");
  // Location and user stay the same for both calls, so the method called decides argument 7,
  // whereas in update an empty user does.
  ASSERT_EQ(S_OK, manager->testUNCCustomCredentials(connection, location));
  EXPECT_EQ("0", lastArgument(DIVA::DIVA_TEST_UNC)[7]);
  ASSERT_EQ(S_OK, manager->testUNCDefaultCredentials(connection, location));
  EXPECT_EQ("1", lastArgument(DIVA::DIVA_TEST_UNC)[7]) << "the vault's default credentials";
  service->setAnswers(DIVA::DIVA_TEST_UNC, {values({"0"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040063), manager->testUNCDefaultCredentials(connection, location));
  set(&IStorageLocation::put_location, "D:\\x");
  // The service still answers "0", but the message about D:\x shows that the path itself was
  // refused.
  EXPECT_EQ(static_cast<HRESULT>(0x80040063), manager->testUNCCustomCredentials(connection, location));
  EXPECT_EQ("Path D:\\x is not an UNC location", description());
  EXPECT_EQ(static_cast<HRESULT>(0x80040016), manager->testUNCCustomCredentials(connection, connection))
      << "no location object";
  const int connections = service->connections();
  EXPECT_EQ(static_cast<HRESULT>(0x80040016), manager->setOnlineStorageLocation(connection, connection));
  EXPECT_EQ(connections, service->connections()) << "refused before any session";
}

}  // namespace
