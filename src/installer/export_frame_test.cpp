/*
 * Checks how failures travel from an export's body to its caller: as a result, as texts in
 * g_DLLErrors and as lines in the installation log. The first tests drive runExport and
 * runDatabaseExport with bodies that throw or return, then read the list and the log back. The
 * next ones test unexpected_error and the list class by themselves, and the last compares the
 * export table with the symbols of the loaded library. The list is shared by the whole process, so
 * a test that reads it first empties it or calls something that does.
 */
#include "installer/export_frame.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "installer/dll_error.h"
#include "installer/export_table.h"
#include "installer/module_directory.h"
#include "installer/unexpected_error.h"
#include "platform/last_error.h"
#include "tests/support/corvell_testing.h"

namespace {

using Corvell::ExportFamily;
using Corvell::g_DLLErrors;
using Corvell::unexpected_error;

std::vector<std::string> errorList() { return g_DLLErrors.texts(); }

// Runs four kinds of failure through both families. The kinds differ between families in two
// places only: a std::exception gives -1 or the last error, and the text for anything else comes
// from the frame.
TEST(ExportFrame, EachRaisedKindGivesItsResultAndText) {
  struct Case {
    const char* kind;
    ExportFamily family;
    // Called from inside the body, so that the throw happens within runExport's try block and not
    // while the table is built.
    std::function<void()> raise;
    int result;
    std::string text;
  };
  const auto vaultError = [] { throw VaultUtilities::Error(1, 4099, std::string("vault failure")); };
  // Building this error already puts its text in the list, and runExport's handler for it adds
  // none. A second append there would show up as two entries.
  const auto ours = [] { throw unexpected_error("our failure", 5); };
  // Sets the last error right before the throw, so that the transaction row can expect 32. The
  // database row throws the same error and must still give -1.
  const auto standard = [] {
    SetLastError(32);
    throw std::runtime_error("standard failure");
  };
  // An int is no std::exception, so it passes the typed handlers and ends in the one that uses the
  // frame's unknownFailure.
  const auto other = [] { throw 7; };
  const std::vector<Case> cases = {
      {"VaultUtilities::Error", ExportFamily::Database, vaultError, -1, "vault failure"},
      {"unexpected_error", ExportFamily::Database, ours, 5, "our failure (Access is denied.), error code: 5"},
      {"std::exception", ExportFamily::Database, standard, -1, "standard failure"},
      {"other", ExportFamily::Database, other, -1, "Unknown exception in DBSetup."},
      {"VaultUtilities::Error", ExportFamily::InstallationTransaction, vaultError, -1, "vault failure"},
      {"unexpected_error", ExportFamily::InstallationTransaction, ours, 5,
       "our failure (Access is denied.), error code: 5"},
      {"std::exception", ExportFamily::InstallationTransaction, standard, 32, "standard failure"},
      {"other", ExportFamily::InstallationTransaction, other, -1, "Fatal error during installation folder backup"},
  };
  // One log serves all the rows; it is read back once after the loop.
  corvell_testing::useInstallationLog("frame.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.family == ExportFamily::Database ? " database" : " transaction"));
    const Corvell::ExportFrame frame =
        c.family == ExportFamily::Database
            ? Corvell::databaseExport("DBSetup")
            : Corvell::transactionExport("Backing up folder 'C:\\Vault'",
                                         "Fatal error during installation folder backup");
    // A leftover that runExport has to clear. If it stayed, the list would hold two texts and the
    // comparison with the single expected one would fail.
    g_DLLErrors.append("left from the last call");
    EXPECT_EQ(Corvell::runExport(frame,
                                 [&]() -> int {
                                   c.raise();
                                   return 0;
                                 }),
              c.result);
    // Compares the whole list, so a lost text, a doubled one and a leftover all fail here.
    EXPECT_EQ(errorList(), std::vector<std::string>{c.text});
  }
  const std::string log = corvell_testing::installationLog("frame.log");
  // The first row is a database frame with the vault failure, so its entry line must be followed
  // at once by the report of that failure, with nothing logged between them.
  EXPECT_NE(log.find("Corvell: DBSetup ->\nCorvell: Reporting error : vault failure\n"), std::string::npos) << log;
  // The transaction rows log the line they were given as it stands, without the arrow that
  // databaseExport adds.
  EXPECT_NE(log.find("Corvell: Backing up folder 'C:\\Vault'\n"), std::string::npos);
  EXPECT_EQ(log.find("DBSetup <-"), std::string::npos);  // a failed export logs no exit line
}

TEST(ExportFrame, SuccessEmptiesTheListAndLogsBothLines) {
  corvell_testing::useInstallationLog("success.log");
  g_DLLErrors.append("left from the last call");
  // The body's value comes back unchanged, however large, since only a throw makes runExport
  // choose a result of its own.
  EXPECT_EQ(Corvell::runDatabaseExport("GetSchemaVersion", [] { return 701000002; }), 701000002);
  EXPECT_TRUE(g_DLLErrors.empty());
  const std::string log = corvell_testing::installationLog("success.log");
  // The body logs nothing, so the two lines must stand next to each other and in this order.
  EXPECT_NE(log.find("Corvell: GetSchemaVersion ->\nCorvell: GetSchemaVersion <-\n"), std::string::npos) << log;
}

// A log file that cannot be opened must not make the exports that follow fail.
TEST(ExportFrame, ALogInAMissingFolderFallsBackAfterItsFirstLine) {
  // The result is 0 even though the file was not opened; the text in the list is what tells the
  // caller.
  EXPECT_EQ(SetInstallationLogFile("C:\\Missing\\x.log", false), 0);
  EXPECT_EQ(errorList(), std::vector<std::string>{"Could not open log file"});
  EXPECT_EQ(Corvell::runDatabaseExport("DBSetup", [] { return 0; }), 0);
  // runExport empties the list before it logs its entry line, so a second complaint about the log
  // file, raised by either line, would still be here.
  EXPECT_TRUE(g_DLLErrors.empty());
}

// Pins how the text is put together and which code replaces a zero.
TEST(UnexpectedError, TextsAndCodes) {
  struct Case {
    // A function and not a ready error, because building one adds its text to the list. Errors
    // built with the table would have their texts wiped by the clear at the start of each round.
    std::function<unexpected_error()> make;
    std::string text;
    std::uint32_t code;
  };
  // A code with a known system text shows it in brackets after the message, or alone where there
  // is no message. Zero becomes 13 without a message argument and 0x8000FFFF with one, even an
  // empty one. The code is printed signed: 0x8000FFFF is 2147549183, less 4294967296 gives
  // -2147418113.
  const std::vector<Case> cases = {
      {[] { return unexpected_error("Failed", 5); }, "Failed (Access is denied.), error code: 5", 5},
      {[] { return unexpected_error(0); }, "The data is invalid., error code: 13", 13},
      {[] { return unexpected_error(2); }, "The system cannot find the file specified., error code: 2", 2},
      {[] { return unexpected_error("Failed", 0); }, "Failed, error code: -2147418113", 0x8000FFFFu},
      {[] { return unexpected_error("", 0); }, "error code: -2147418113", 0x8000FFFFu},
      {[] { return unexpected_error("Failed", 0x80040001u); }, "Failed, error code: -2147221503", 0x80040001u},
      {[] { return unexpected_error(std::runtime_error("boom")); }, "boom (The data is invalid.), error code: 13", 13},
  };
  for (const Case& c : cases) {
    g_DLLErrors.clear();
    const unexpected_error error = c.make();
    EXPECT_EQ(std::string(error.what()), c.text);
    // code() is compared unsigned, so the rows give 0x8000FFFF here and its negative form in the
    // text.
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(errorList(), std::vector<std::string>{c.text});  // put there when built
  }
}

// Follows one list through its life. getNext keeps a position between calls, so each step depends
// on the calls before it.
TEST(DLLErrorList, AppendWalkAndClear) {
  Corvell::DLLError list;
  std::string text;
  EXPECT_FALSE(list.getNext(text));
  // An empty text is dropped, so the list still counts as empty afterwards.
  list.append("");
  EXPECT_TRUE(list.empty());
  list.append("first");
  list.append("second");
  // The 5 characters of "first" and the 6 of "second"; no separator or terminator is counted.
  EXPECT_EQ(list.totalLength(), 11u);
  ASSERT_TRUE(list.getNext(text));
  EXPECT_EQ(text, "first");
  list.append("third");  // the walk starts over
  std::vector<std::string> walked;
  while (list.getNext(text)) walked.push_back(text);
  // Had the append left the position alone, the walk would have gone on with "second" and "first"
  // would be absent.
  EXPECT_EQ(walked, (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_TRUE(list.getNext(text));  // after the end, from the first again
  EXPECT_EQ(text, "first");
  // One text has been taken since the walk began again, so without this call the next one would be
  // "second".
  list.resetGetNext();
  ASSERT_TRUE(list.getNext(text));
  EXPECT_EQ(text, "first");
  list.clear();
  EXPECT_TRUE(list.empty());
  // Clearing drops the texts, so a walk finds nothing, just as on a new list.
  EXPECT_FALSE(list.getNext(text));
}

// The exports this library builds so far: each must be bound.
const std::set<std::string> kBuiltExports = {"SetInstallationLogFile",
                                             "GetUpgradeError",
                                             "LoadDatabaseLibrary",
                                             "GenerateRandomPassword",
                                             "InstallService",
                                             "RemoveService",
                                             "StartupService",
                                             "StopService",
                                             "ServiceExists",
                                             "SetServiceRunAs",
                                             "ChangeServiceDescription",
                                             "ChangeServiceDisplayName",
                                             "ChangeServiceLocation",
                                             "UpgradeServiceDependencies",
                                             "GetServiceStartType",
                                             "AddUserAccount",
                                             "RemoveUserAccount",
                                             "CreateTarnexServiceAccount",
                                             "VaultServiceUserExists",
                                             "ChangeVaultServicePassword",
                                             "VerifyAccountPassword",
                                             "IsValidUser",
                                             "EnumDatabaseServers",
                                             "HowManyLocalDatabaseServers",
                                             "HowManyValidLocalDatabaseServers",
                                             "IsDatabaseServerExisting",
                                             "IsDatabaseServerValid",
                                             "IsDatabaseServerMSDE",
                                             "IsDatabaseServerSQLExpress",
                                             "IsDatabaseServerSQLServer",
                                             "GetDatabaseServerType",
                                             "GetDatabaseServerTypeFromRegistry",
                                             "GetCurrentDatabaseServerType",
                                             "InvalidateDatabaseServerListCache",
                                             "IsVUVADE_DEInstalled",
                                             "DoesVUVADE_DEContainVault",
                                             "DoesAnyDatabaseInstanceContainVault",
                                             "GetInstalledVaultDatabaseInformation",
                                             "ChangeSAPassword",
                                             "DispatchSQLDatabaseCall",
                                             "InstallDatabaseInstance",
                                             "UninstallDatabaseInstance",
                                             "ExtractSQLInstaller",
                                             "UpgradeDataBaseEngine",
                                             "GetDBEngineVersion",
                                             "GetSQLEdition",
                                             "SQL2005NeedsSPUpgrade",
                                             "CleanUpLeftSQLTools",
                                             "ResetMssqlComputerName",
                                             "IsMDAC28Installed",
                                             "UpdateConfigFiles",
                                             "CreateConfigFile",
                                             "GetConfigValue",
                                             "GetVaultID",
                                             "CreateInitialStorageGroups",
                                             "UpdateLocationPolicyOnSystemDisks",
                                             "StorageLocations_Init",
                                             "StorageLocations_Next",
                                             "StorageLocations_Close",
                                             "TestStorageConnection",
                                             "InitializeFileServicesLibrary",
                                             "GetVaultVersion",
                                             "GetVersionNumber",
                                             "GetShortVersion",
                                             "GetProductVersion",
                                             "GetWorkSpaceFolder",
                                             "MoveWorkSpaceFiles",
                                             "SelectInstallationDrive",
                                             "SetVaultRootEnvironmentVar",
                                             "InitInstallType",
                                             "IsUNCPath",
                                             "StringContainsIDS",
                                             "ConvertLineEndings",
                                             "HideAppAndWait",
                                             "ProcessRunning",
                                             "LogProcessModules",
                                             "LogPendingFileRenameOperations",
                                             "TestIsZubVault",
                                             "UpdateReplicationMode",
                                             "MigrateReplicationProperties",
                                             "SetSatelliteMode",
                                             "ResetReplicateStorageConfig",
                                             "RemoveReplicationCertificate"};

// Checks the rows for unique names and expected symbols, then looks up those listed in
// kBuiltExports in the library itself.
TEST(ExportTable, RowsBindByTheirSymbols) {
  // Fixed on purpose: a row added to or taken from the table must change this number too.
  EXPECT_EQ(Corvell::kExportCount, 94u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < Corvell::kExportCount; ++i) {
    // insert answers false in second for a name already there, so a duplicate row fails and is
    // named.
    EXPECT_TRUE(names.insert(Corvell::kExportTable[i].name).second) << Corvell::kExportTable[i].name;
  }
  const std::string library = Corvell::moduleDirectory() + "/libcorvell.so";
  // RTLD_NOLOAD gives a handle only for a library already in the process, so the lookups run
  // against the copy under test and no other is loaded. Null ends the test here.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << library;
  int bound = 0;
  for (std::size_t i = 0; i < Corvell::kExportCount; ++i) {
    const Corvell::ExportRow& row = Corvell::kExportTable[i];
    const std::string name = row.name;
    // Two rows carry C++ mangled symbols, which hold the length of the name and its parameter
    // types: 33 characters and PKc for a const char pointer, 15 and Pi for an int pointer.
    // Changing either signature changes its symbol.
    if (name == "GetDatabaseServerTypeFromRegistry") {
      EXPECT_STREQ(row.symbol, "_Z33GetDatabaseServerTypeFromRegistryPKc");
    } else if (name == "GetVaultVersion") {
      EXPECT_STREQ(row.symbol, "_Z15GetVaultVersionPi");
    } else {
      EXPECT_EQ(name, row.symbol);
    }
    // Rows outside the set have had their symbol text checked above but are not looked up.
    if (kBuiltExports.count(row.name) == 0) continue;
    EXPECT_NE(::dlsym(handle, row.symbol), nullptr) << row.symbol;
    ++bound;
  }
  // Names are unique, so each row counts once at most. A total below the set's size means that a
  // name in kBuiltExports has no row in the table, which the loop alone would not notice.
  EXPECT_EQ(bound, static_cast<int>(kBuiltExports.size()));
  ::dlclose(handle);
}

}  // namespace
