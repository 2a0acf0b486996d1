/*
 * Checks the configuration reader and the password look-up against files written to a test folder.
 * writeConfig saves a complete file with a test's own change, and failureOf turns a failed read
 * into its text. Where a test needs content that a saved ConfigFile would not give, it writes the
 * file by hand. Each test sets up its own files before it reads them.
 */
#include "installer/db_config_dynamic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "foundation/os_services.h"
#include "installer/dll_error.h"
#include "installer/unexpected_error.h"
#include "tests/support/corvell_testing.h"

namespace {

using Corvell::DBConfigDynamic;
using Corvell::unexpected_error;

// The same file that the tests write and delete as confDir() + "/VaultDB.cfg"; the default path is
// expected to lead here too.
const char* const kPath = "C:\\conf\\VaultDB.cfg";

// The file with the usual values, then `change` applied.
void writeConfig(const std::function<void(ConfigFile&)>& change) {
  config_testing::setUpConfigFiles();
  ConfigFile file;
  file.setConfigStr("CONFIGVERSION", "3");
  file.setConfigStr("DATALIB", "Other.dll");
  file.setConfigStr("DATABASETYPE", "MySQL");
  file.setConfigStr("HOSTNAME", "vaulthost");
  file.setConfigStr("DATABASEUSERID", "sa");
  file.setConfigStr("VAULTID", "7");
  file.setConfigStr("DATABASESERVERNAME", ".\\VUVADE_DE");
  // Runs after the usual values, so a test overrides just what it is about, such as blanking
  // HOSTNAME while the required keys stay filled.
  change(file);
  file.save(kPath);
}

// The text of the unexpected_error reading raises, "" when none.
std::string failureOf(const std::string& path) {
  try {
    DBConfigDynamic config(path);
  } catch (const unexpected_error& error) {
    // Other exception types are not caught here and fail the test, which holds the constructor to
    // raising unexpected_error alone.
    return error.text();
  }
  return "";
}

TEST(DBConfigDynamic, ReadsTheConfiguredValues) {
  writeConfig([](ConfigFile&) {});
  const DBConfigDynamic config(kPath);
  EXPECT_EQ(config.path, kPath);
  EXPECT_EQ(config.databaseType, "MySQL");
  EXPECT_EQ(config.hostName, "vaulthost");
  EXPECT_EQ(config.userId, "sa");
  EXPECT_EQ(config.vaultId, "7");
  EXPECT_EQ(config.dataLib, "Other.dll");
  EXPECT_EQ(config.serverName, ".\\VUVADE_DE");
  // The default path is QO_CONF's file.
  EXPECT_EQ(DBConfigDynamic("").path, kPath);
  EXPECT_EQ(DBConfigDynamic("QO_CONF:\\VaultDB.cfg").serverName, ".\\VUVADE_DE");
}

TEST(DBConfigDynamic, LibraryByConfigurationVersion) {
  struct Case {
    const char* version;
    const char* library;
    const char* expected;
  };
  config_testing::setUpConfigFiles();
  for (const Case& c :
       {Case{"3", "Other.dll", "Other.dll"}, Case{"4", "Other.dll", "Other.dll"}, Case{"2", "Other.dll", "Mestrid.dll"},
        Case{"", "Other.dll", "Mestrid.dll"}, Case{"3", "", "Mestrid.dll"}}) {
    // By hand: a saved ConfigFile always says version 3.
    vault_test::write_file(config_testing::confDir() + "/VaultDB.cfg",
                           std::string("CONFIGVERSION=") + c.version + "\r\nDATALIB=" + c.library +
                               "\r\nVAULTID=7\r\nDATABASESERVERNAME=.\\VUVADE_DE\r\n");
    // These files have no HOSTNAME, so each read also falls back to the computer's name. Version
    // "4" keeps Other.dll because 3 is a lower bound; the empty version counts as 0 and gets the
    // default, as does version 3 with an empty DATALIB.
    EXPECT_EQ(DBConfigDynamic(kPath).dataLib, c.expected) << "version '" << c.version << "'";
  }
}

TEST(DBConfigDynamic, RequiredValuesAndTheFileItself) {
  struct Case {
    const char* key;
    const char* failure;
  };
  for (const Case& c :
       {Case{"VAULTID", "Can not get Vault ID"}, Case{"DATABASESERVERNAME", "Can not get database name"}}) {
    writeConfig([&](ConfigFile& file) { file.setConfigStr(c.key, ""); });
    // The list outlives each pass, so without this the second case would count the first one's
    // error as well.
    Corvell::g_DLLErrors.clear();
    EXPECT_EQ(failureOf(kPath), c.failure);
    EXPECT_EQ(Corvell::g_DLLErrors.texts().size(), 1u);
  }
  const std::string missing = "C:\\conf\\Missing.cfg";
  EXPECT_EQ(failureOf(missing), "Cannot open configuration file: " + missing);
  EXPECT_FALSE(config_testing::posixExists(config_testing::confDir() + "/Missing.cfg"));  // not made by reading
  vault_test::write_file(config_testing::confDir() + "/Broken.cfg", "a line without the sign\n");
  // This text belongs to the constructor's catch-all, so a malformed file is expected to end there
  // and not in the "Cannot open" failure of read().
  EXPECT_EQ(failureOf("C:\\conf\\Broken.cfg"), "Internal error. Failed to process database configuration information.");
}

// The password is read in clear for the role the file names only, and a
// file that cannot be read gives none: no error listed, no file made.
TEST(DBConfigDynamic, EncipheredPasswordIsReadInClear) {
  writeConfig([](ConfigFile& file) { file.setConfigPassword("DATABASEPASSWORD", "Secret-83"); });
  EXPECT_EQ(vault_test::file_contents(config_testing::confDir() + "/VaultDB.cfg").find("Secret-83"), std::string::npos);
  EXPECT_EQ(DBConfigDynamic(kPath).password, "Secret-83");
  Corvell::g_DLLErrors.clear();
  EXPECT_EQ(Corvell::vaultDatabasePassword("sa"), "Secret-83");
  for (const char* other : {"SA", "postgres", ""}) EXPECT_EQ(Corvell::vaultDatabasePassword(other), "") << other;
  vault_test::write_file(config_testing::confDir() + "/VaultDB.cfg", "a line without the sign\n");
  EXPECT_EQ(Corvell::vaultDatabasePassword("sa"), "");
  ASSERT_EQ(::unlink((config_testing::confDir() + "/VaultDB.cfg").c_str()), 0);
  EXPECT_EQ(Corvell::vaultDatabasePassword("sa"), "");
  EXPECT_FALSE(config_testing::posixExists(config_testing::confDir() + "/VaultDB.cfg"));
  // Covers everything since the list was cleared: the wrong roles, the malformed file and the
  // missing one. A failing constructor would have listed an error.
  EXPECT_TRUE(Corvell::g_DLLErrors.empty());
}

TEST(DBConfigDynamic, EmptyHostNameIsTheComputersName) {
  writeConfig([](ConfigFile& file) { file.setConfigStr("HOSTNAME", ""); });
  char node[256] = {};
  sys_getnodename(node, sizeof node);
  // With an empty name the constructor would raise instead of filling hostName, so the comparison
  // below needs this to hold first.
  ASSERT_NE(node[0], '\0');
  EXPECT_EQ(DBConfigDynamic(kPath).hostName, node);
}

}  // namespace
