/*
 * Tests instance detection in three settings: the parsers on plain values, the exports over
 * registry entries whose instances can't be reached, and the exports against a running PostgreSQL
 * cluster recorded as VUVADE_DE. The fixtures build on each other, ServerDetection setting up the
 * log and ClusterDetection adding the registry entry and the server properties. Results are
 * checked together with the error list and the log, since callers see failures through all three.
 */
#include "installer/database_servers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/win_types.h"
#include "tests/support/corvell_testing.h"

namespace {

// Each text is followed by a bar, so comparing with "Incorrect parameter|" also proves that it is
// the only text in the list.
std::string errors() {
  std::string all;
  for (const std::string& text : Corvell::g_DLLErrors.texts()) all += text + "|";
  return all;
}

// The size comes from the string, so callers build it with an explicit length; from a plain
// literal it would end at the first zero. A failed assertion here leaves only this helper, not the
// test that called it.
void writeInstances(const std::string& data) {
  ASSERT_EQ(_WriteRegVal(Corvell::kSqlServerKey, "InstalledInstances", REG_MULTI_SZ,
                         reinterpret_cast<const unsigned char*>(data.data()), static_cast<std::uint32_t>(data.size())),
            1);
}

// Covers a list closed as the registry closes it, one cut off in the middle, one that starts with
// the empty name, no data, and more than the limit.
TEST(InstanceList, ParsesWithinItsBytes) {
  struct Case {
    std::string data;
    std::vector<std::string> names;
  } cases[] = {
      {std::string("A\0B\0\0", 5), {"A", "B"}},
      {std::string("A\0B", 3), {"A", "B"}},  // unterminated
      {std::string("\0A\0", 3), {}},
      {std::string(), {}},
      {std::string(600, 'x'), {std::string(512, 'x')}},  // only the first 512 bytes are read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Corvell::parseInstanceList(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()), c.names);
  }
}

TEST(ProductVersion, SplitsAndNamesTheEngineType) {
  struct Case {
    std::string version;
    unsigned major, minor;
  } versions[] = {{"10.50.1600.1", 10, 50}, {"9.00.4035.00", 9, 0}, {"10.0", 0, 0}, {"", 0, 0}, {"x.y.z", 0, 0},
                  {"8.00.0.0", 8, 0}};
  for (const Case& c : versions) {
    // Starting from 7 shows that the zeros expected for short versions are really written. "x.y.z"
    // has enough parts but no digits, so it gives 0 and 0 by another route than "10.0".
    unsigned major = 7, minor = 7;
    Corvell::splitProductVersion(c.version, major, minor);
    EXPECT_EQ(major, c.major) << c.version;
    EXPECT_EQ(minor, c.minor) << c.version;
  }
  // An empty version does no harm here, because only the Express Edition looks at it.
  EXPECT_EQ(Corvell::engineTypeOf("Developer Edition", ""), 0);
  EXPECT_EQ(Corvell::engineTypeOf("Desktop Engine", "8.00.0.0"), 1);
  EXPECT_EQ(Corvell::engineTypeOf("Express Edition", "10.0.0.0"), 2);
  EXPECT_EQ(Corvell::engineTypeOf("Express Edition", "9.00.4035.00"), 3);
  EXPECT_EQ(Corvell::engineTypeOf("Express Edition", "10.50.0.0"), 4);
  EXPECT_EQ(Corvell::engineTypeOf("Enterprise Edition", "10.0.0.0"), -1);
  // Major 10 is known only with minor 0 or 50, and 11 not at all; both must raise rather than pass
  // for a near version.
  EXPECT_THROW(Corvell::engineTypeOf("Express Edition", "10.25.0.0"), std::runtime_error);
  EXPECT_THROW(Corvell::engineTypeOf("Express Edition", "11.0.0.0"), std::runtime_error);
}

class ServerDetection : public ::testing::Test {
 protected:
  // Sends the log to detect.log, which the tests read back to check what was and was not written.
  void SetUp() override { corvell_testing::useInstallationLog("detect.log"); }
};

// Without the registry key the counts and yes-or-no requests answer 0 and do not fail. The
// password request answers -5 because it looks for the instance before using the password.
TEST_F(ServerDetection, NoKeyMeansNoInstances) {
  EXPECT_EQ(HowManyLocalDatabaseServers(), 0);
  EXPECT_EQ(HowManyValidLocalDatabaseServers(), 0);
  EXPECT_EQ(DispatchSQLDatabaseCall(-13, nullptr, 0), 0);
  EXPECT_EQ(IsVUVADE_DEInstalled(), 0);
  EXPECT_EQ(DoesVUVADE_DEContainVault(), 0);
  EXPECT_EQ(DoesAnyDatabaseInstanceContainVault(), 0);
  EXPECT_EQ(ChangeSAPassword("Whatever-1"), -5);
  EXPECT_EQ(GetInstalledVaultDatabaseInformation(), 0);
  EXPECT_EQ(IsDatabaseServerExisting("VUVADE_DE"), 0);
  EXPECT_EQ(GetCurrentDatabaseServerType(), -1);  // nothing to reach
  // The type is -1 here, and only type 0 counts as SQL Server, so a failed query must not read as
  // yes.
  EXPECT_EQ(IsDatabaseServerSQLServer(), 0);
}

TEST_F(ServerDetection, RequestsOverARegistryTable) {
  // 19 bytes: 11 and a zero, 5 and a zero, then the zero of the empty name that closes the list.
  writeInstances(std::string("VUVADE_DE_X\0OTHER\0\0", 19));
  EXPECT_EQ(HowManyLocalDatabaseServers(), 2);
  EXPECT_EQ(DispatchSQLDatabaseCall(-13, nullptr, 0), 2);
  // The request clears the lists and then counts again, so it returns the number of instances.
  EXPECT_EQ(InvalidateDatabaseServerListCache(), 2);
  EXPECT_EQ(IsVUVADE_DEInstalled(), 1);  // a substring for -3
  EXPECT_EQ(IsDatabaseServerExisting("VUVADE_DE"), 0);  // the whole name for -12
  EXPECT_EQ(IsDatabaseServerExisting("vuvade_de_x"), 1);
  // The size of 6 includes the closing zero; the name is still read as "other" and matches "OTHER"
  // without regard to case.
  EXPECT_EQ(DispatchSQLDatabaseCall(-9, const_cast<char*>("other"), 6), 1);
  // Unreachable instances count as holding no vault database.
  EXPECT_EQ(HowManyValidLocalDatabaseServers(), 2);
  EXPECT_EQ(IsDatabaseServerValid("Other"), 1);
  EXPECT_EQ(DoesAnyDatabaseInstanceContainVault(), 0);

  char buffer[32];
  // Filled with another character so that the string comparison passes only if the copy wrote its
  // own closing zero.
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(EnumDatabaseServers(1, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "OTHER");
  // The full scan failed to reach both instances and noted it, but a successful copy empties the
  // list.
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(EnumDatabaseServers(0, buffer, 5), 0);  // cut to the size with its zero
  EXPECT_STREQ(buffer, "VUVA");
  // Two instances have the numbers 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(EnumDatabaseServers(2, buffer, sizeof buffer), -5);
  const std::string listed = errors();  // the unreachable instances' texts first
  // 34 is the length of the message together with its bar.
  EXPECT_EQ(listed.substr(listed.size() - 34), "SQL Server number is out of range|") << listed;
  // Parameters are checked before the scan, so the list holds this one text and none about
  // unreachable instances.
  EXPECT_EQ(EnumDatabaseServers(0, buffer, 0), -12);
  EXPECT_EQ(errors(), "Incorrect parameter|");
  EXPECT_EQ(EnumDatabaseServers(0, nullptr, 8), -12);
  EXPECT_EQ(EnumDatabaseServers(0, buffer, -1), -12);
  EXPECT_EQ(GetDatabaseServerTypeFromRegistry("VUVADE_DE_X"), -12);
  EXPECT_EQ(errors(), "Incorrect parameter|");

  // Requests that need a name, without one; a request that does not exist.
  for (int code : {-7, -8, -9, -10, -12}) EXPECT_EQ(DispatchSQLDatabaseCall(code, nullptr, 0), -1) << code;
  EXPECT_EQ(DispatchSQLDatabaseCall(-14, nullptr, 0), -65536);

  // The password request is never logged; the others are, with their buffers.
  EXPECT_EQ(ChangeSAPassword("Secret-Pass-9"), -1);  // installed by name, not reachable
  // Read after the password request, so that a line written by it would be found here.
  const std::string log = corvell_testing::installationLog("detect.log");
  EXPECT_EQ(log.find("Secret-Pass-9"), std::string::npos);
  EXPECT_EQ(log.find("Request: -10"), std::string::npos);
  EXPECT_NE(log.find("DispatchSQLDatabaseCallImpl(Request: -9 Buff: 'other' BuffSz: 6) ->"), std::string::npos);
  // The closing line shows the name that was copied, not what the buffer held before the call.
  EXPECT_NE(log.find("DispatchSQLDatabaseCallImpl(Request: 1 Buff: 'OTHER' Result: 0) <-"), std::string::npos);

  // An unterminated list of the largest size.
  writeInstances(std::string("ONE\0", 4) + std::string(508, 'T'));
  EXPECT_EQ(HowManyLocalDatabaseServers(), 2);
}

// The process's throwaway cluster recorded as ".\VUVADE_DE", with the
// server properties an install records.
class ClusterDetection : public ServerDetection {
 protected:
  // The cluster is shared, so each statement must work when an earlier test has already run it.
  // The function stands in for the serverproperty that the detection queries call; it ignores the
  // case of the name and gives null for a property without a row.
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    ServerDetection::SetUp();
    corvell_testing::useClusterInstance();
    writeInstances(std::string("VUVADE_DE\0\0", 11));
    vault_test::PgConnection master = vault_test::PostgresCluster::shared().connect("postgres");
    master.runScript(
        "CREATE TABLE IF NOT EXISTS vault_server_properties (name text PRIMARY KEY, value text NOT NULL);"
        "CREATE OR REPLACE FUNCTION serverproperty(property text) RETURNS text LANGUAGE sql STABLE AS "
        "$$ SELECT value FROM vault_server_properties WHERE lower(name) = lower(property) $$;");
  }
  // The old rows go first because the name is the primary key and a second insert would collide.
  // The server name is recorded as OLDHOST again each time.
  void setProperties(const std::string& edition, const std::string& version) {
    vault_test::PgConnection master = vault_test::PostgresCluster::shared().connect("postgres");
    master.exec("DELETE FROM vault_server_properties");
    master.exec("INSERT INTO vault_server_properties VALUES ('edition', $1), ('productversion', $2), ('servername', $3)",
                {edition, version, std::string("OLDHOST\\VUVADE_DE")});
  }
};

TEST_F(ClusterDetection, TypeEditionAndServicePackPerRecordedEdition) {
  struct Case {
    std::string edition, version;
    int type, msde, express, server, needsServicePack, major, minor;
  } cases[] = {
      {"Desktop Engine", "8.00.0.0", 1, 1, 0, 0, 1, 8, 0},
      // Versions compare as text, as the installer always compared them.
      {"Express Edition", "10.0.0.0", 2, 0, 1, 0, 1, 10, 0},
      {"Express Edition", "9.00.4035.00", 3, 0, 1, 0, 0, 9, 0},
      {"Express Edition", "9.00.3042.00", 3, 0, 1, 0, 1, 9, 0},
      {"Express Edition", "10.50.0.0", 4, 0, 1, 0, 1, 10, 50},
      {"Developer Edition", "9.00.5000.00", 0, 0, 0, 1, 0, 9, 0},
      {"Standard Edition", "10.0.0.0", -1, 0, 0, 0, 1, 10, 0},
      {"Express Edition", "11.0.0.0", -1, 0, 0, 0, 1, 11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edition + " " + c.version);
    setProperties(c.edition, c.version);
    // The name given has no influence: the type is that of VUVADE_DE.
    EXPECT_EQ(GetDatabaseServerType("ignored"), c.type);
    EXPECT_EQ(GetCurrentDatabaseServerType(), c.type);
    EXPECT_EQ(IsDatabaseServerMSDE(), c.msde);
    EXPECT_EQ(IsDatabaseServerSQLExpress(), c.express);
    EXPECT_EQ(IsDatabaseServerSQLServer(), c.server);
    EXPECT_EQ(SQL2005NeedsSPUpgrade(), c.needsServicePack);
    // Starting from -1 shows that a minor version of 0 was written and not just left there.
    int major = -1, minor = -1;
    EXPECT_EQ(GetDBEngineVersion(&major, &minor), 0);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    char edition[64];
    EXPECT_EQ(GetSQLEdition(edition, sizeof edition), 1);
    EXPECT_EQ(std::string(edition), c.edition);
    // Four bytes hold none of these editions; the call must answer 0 and leave the buffer as it
    // was, not cut the text short.
    char small[4] = "abc";
    EXPECT_EQ(GetSQLEdition(small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
  }
}

TEST_F(ClusterDetection, VaultDatabaseAndComputerName) {
  setProperties("Express Edition", "10.50.0.0");
  // The shared cluster holds "Vault".
  EXPECT_EQ(DoesVUVADE_DEContainVault(), 1);
  EXPECT_EQ(DoesAnyDatabaseInstanceContainVault(), 1);
  // The only instance holds the vault database, so none is left as valid, and asking for it by
  // name gives 0 as well.
  EXPECT_EQ(HowManyValidLocalDatabaseServers(), 0);
  EXPECT_EQ(IsDatabaseServerValid("VUVADE_DE"), 0);
  EXPECT_EQ(GetInstalledVaultDatabaseInformation(), -1);
  EXPECT_NE(corvell_testing::installationLog("detect.log")
                .find("GetInstalledVaultDatabaseInformation: VUVADE_DE instance contains Vault database"),
            std::string::npos);

  // The configured server name replaces the recorded one, once.
  corvell_testing::writeVaultDatabaseConfig("NEWHOST\\VUVADE_DE");
  // Set to true by the first call, so the second also has to write false itself.
  bool changed = false;
  EXPECT_EQ(ResetMssqlComputerName(changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(ResetMssqlComputerName(changed), 0);
  EXPECT_FALSE(changed);
  EXPECT_NE(corvell_testing::installationLog("detect.log")
                .find("Current computer name: OLDHOST\\VUVADE_DE, New computer name: NEWHOST\\VUVADE_DE"),
            std::string::npos);
}

TEST_F(ClusterDetection, AnEmptyAdministratorPasswordIsRefused) {
  vault_test::PgConnection master = vault_test::PostgresCluster::shared().connect("postgres");
  // ChangeSAPassword alters a role and does not create it, so "sa" has to exist. The block tests
  // for it first because CREATE ROLE has no IF NOT EXISTS.
  master.runScript(
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sa') THEN CREATE ROLE sa LOGIN; END IF; END $$;");
  // Runs the query anew at each call, so the values before and after can be compared.
  const auto stored = [&] { return master.exec("SELECT rolpassword FROM pg_authid WHERE rolname = 'sa'").value(); };
  // A real password is set first; without one, the later comparison would not show that the
  // refused call left it alone.
  ASSERT_EQ(ChangeSAPassword("Sa-Pass-3"), 0) << errors();
  const std::string before = stored();
  ASSERT_NE(before, "");
  // The engine would keep a login that no password opens.
  EXPECT_EQ(ChangeSAPassword(""), static_cast<int>(E_INVALIDARG));
  EXPECT_EQ(errors().rfind("A password for the database administrator is required", 0), 0u) << errors();
  EXPECT_EQ(stored(), before);
}

// Exports that need the engine must fail without touching their outputs, hence the starting values
// that are checked again after each call.
TEST_F(ServerDetection, EngineChecksWithoutAnInstance) {
  EXPECT_EQ(IsMDAC28Installed(), 1);
  EXPECT_EQ(CleanUpLeftSQLTools(), 0);
  int major = 5, minor = 6;
  EXPECT_EQ(GetDBEngineVersion(&major, &minor), -1);
  EXPECT_EQ(major, 5);  // untouched without an instance
  char edition[16] = "kept";
  EXPECT_EQ(GetSQLEdition(edition, sizeof edition), 0);
  EXPECT_STREQ(edition, "kept");
  EXPECT_EQ(SQL2005NeedsSPUpgrade(), 0);

  // The engine's programs stand for the setup media.
  const char* saved = std::getenv("VAULT_PG_BIN");
  // Copied at once, because setenv may invalidate the text that getenv returned; afterwards the
  // pointer only tells whether the variable was set.
  const std::string before = saved ? saved : "";
  ::setenv("VAULT_PG_BIN", "/no/such/engine", 1);
  EXPECT_EQ(ExtractSQLInstaller("C:\\Media"), static_cast<int>(ERROR_FILE_NOT_FOUND));
  // Only the start of the message is compared; rfind with position 0 can match nowhere else.
  EXPECT_EQ(errors().rfind("Failed to decompress resource (", 0), 0u) << errors();
  // The variable belongs to the whole process, so it is put back for later tests, and removed
  // again if it was not set before.
  if (saved) {
    ::setenv("VAULT_PG_BIN", before.c_str(), 1);
  } else {
    ::unsetenv("VAULT_PG_BIN");
  }
}

}  // namespace
