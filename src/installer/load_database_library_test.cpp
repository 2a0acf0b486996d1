/*
 * Runs LoadDatabaseLibrary against a drive tree under the test root and checks its return code,
 * its log lines and what it leaves behind. The fixture first plants a current directory, two
 * library settings and an old error text. Each test then makes its calls and has expectRestored
 * compare that process-wide state with the planted values, after success and failure alike.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "database/db_module_provider.h"
#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "platform/file_system.h"
#include "tests/support/corvell_testing.h"

namespace {

std::string drivePath(const std::string& folder) { return vault_test::root() + "/drives/c/" + folder; }

// Overwriting lets a copy left in the folder by an earlier test be replaced instead of failing the
// copy.
void putStandIn(const std::string& folder) {
  vault_test::make_dirs(drivePath(folder));
  std::filesystem::copy_file(vault_test::standin_dir() + "/libMestrid.so", drivePath(folder) + "/libMestrid.so",
                             std::filesystem::copy_options::overwrite_existing);
}

// The vault database library of the configuration file is the stand-in
// "Mestrid.dll"; the caller's current directory is "C:\Start" and its
// library settings are values of its own.
class LoadDatabaseLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_DE");
    corvell_testing::useInstallationLog("load.log");
    putStandIn("Vault/bin");
    vault_test::make_dirs(drivePath("Start"));
    vault_test::make_dirs(drivePath("Empty"));
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\Start"));
    // 7 differs both from the 2 that the call sets and from the default 0 that expectRestored
    // reads with, so a setting left changed or lost shows up.
    sys_setconfignum("UseLocalLibraries", 7);
    sys_setconfigstr("UseLocalLibrariesPath", "C:\\Before");
    Corvell::g_DLLErrors.append("left from the last call");
  }

  void expectRestored() {
    char directory[300] = {};
    GetCurrentDirectoryA(sizeof directory, directory);
    EXPECT_STREQ(directory, "C:\\Start");
    unsigned mode = 0;
    sys_getconfignum("UseLocalLibraries", &mode, 0);
    EXPECT_EQ(mode, 7u);
    std::string path;
    sys_getconfigstr("UseLocalLibrariesPath", path, "");
    EXPECT_EQ(path, "C:\\Before");
    EXPECT_TRUE(Corvell::g_DLLErrors.empty());  // this export leaves no text
  }

  std::string log() { return corvell_testing::installationLog("load.log"); }
};

TEST_F(LoadDatabaseLibraryTest, LoadsTheConfiguredLibraryFromTheFolder) {
  EXPECT_EQ(LoadDatabaseLibrary("C:\\Vault\\bin"), 0);
  expectRestored();
  // The two lines must be adjacent: a failure line between them would break the match.
  EXPECT_NE(log().find("Corvell: LoadDatabaseLibrary ->\nCorvell: LoadDatabaseLibrary <-\n"), std::string::npos)
      << log();
}

TEST_F(LoadDatabaseLibraryTest, MissingFolderFailsAndRestoresEverything) {
  EXPECT_EQ(LoadDatabaseLibrary("C:\\Nowhere"), -1);
  expectRestored();
  EXPECT_NE(log().find("Corvell: Failed to load database library from C:\\Nowhere. Error: SetCurrentDirectory() "
                       "failed.\nCorvell: LoadDatabaseLibrary <-\n"),
            std::string::npos)
      << log();
  // A null folder becomes an empty string, which is refused before any directory change is tried.
  EXPECT_EQ(LoadDatabaseLibrary(nullptr), -1);
  expectRestored();
}

TEST_F(LoadDatabaseLibraryTest, ALibraryOnlyInTheCurrentDirectoryOrLoadedBeforeDoesNotCount) {
  putStandIn("Start");
  // Loaded before from elsewhere: the cache must not answer for the folder.
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", vault_test::standin_dir().c_str());
  ASSERT_NE(DatabaseInterfaces::CDBModuleProvider::loadDbLibrary("Mestrid.dll"), nullptr);
  // The call saves whatever it finds, so the values expectRestored looks for must be back before
  // it starts.
  sys_setconfignum("UseLocalLibraries", 7);
  sys_setconfigstr("UseLocalLibrariesPath", "C:\\Before");

  EXPECT_EQ(LoadDatabaseLibrary("C:\\Empty"), -1);
  expectRestored();
  EXPECT_NE(log().find("Corvell: Failed to load database library from C:\\Empty. Error: Could not load pool DLL: "
                       "'Mestrid.dll'"),
            std::string::npos)
      << log();
  // The failed call must not keep a later one from loading out of the right folder.
  EXPECT_EQ(LoadDatabaseLibrary("C:\\Vault\\bin"), 0);
  expectRestored();
}

}  // namespace
