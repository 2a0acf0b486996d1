// The replication exports against this process's PostgreSQL cluster (the
// installer's connection and, for settings, the stand-in vault database
// library), and the certificate removal against the platform's store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "database/database_configuration.h"
#include "database/db_module_provider.h"
#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "platform/certificate_store.h"
#include "platform/last_error.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/test_certificate.h"

namespace {

using Corvell::g_DLLErrors;
using vault_test::PgConnection;
using vault_test::PostgresCluster;

// A single object for the whole process, handed out by reference so that a test can change one
// field, as the last part of the first test does with the database name.
DatabaseInterfaces::DatabaseConfiguration& configured() {
  static DatabaseInterfaces::DatabaseConfiguration configuration;
  return configuration;
}
// Answers a copy of the present values, so a change made through configured() shows the next time
// the source is asked.
DatabaseInterfaces::DatabaseConfiguration configuredSource() { return configured(); }

// Joins the values with "|": two packages in mode 2 read "2|2", and a result without rows reads as
// the empty string.
std::string rows(PgConnection& db, const std::string& sql) {
  std::string text;
  const vault_test::PgResult result = db.exec(sql);
  for (int row = 0; row < result.rows(); ++row) text += (row ? "|" : "") + result.value(row);
  return text;
}

class ReplicationMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    corvell_testing::useInstallationLog("replication.log");
    // The error list is global to the process, so what an earlier test left there would fail the
    // checks for an empty list.
    g_DLLErrors.clear();
  }
  void TearDown() override {
    // The cache and the source outlive the fixture, so both are reset before another test runs.
    DatabaseInterfaces::CDBModuleProvider::FlushDLLCache();
    DatabaseInterfaces::setDatabaseConfigurationSource(nullptr);
  }

  // The installer's connection and the stand-in database library both
  // reach the cluster's vault database, which the upgrade script has run on.
  std::unique_ptr<PgConnection> useDatabase() {
    corvell_testing::useClusterInstance();
    sys_setconfignum("SQLRetryLimit", 0);
    sys_setconfignum("UseLocalLibraries", 2);
    sys_setconfigstr("UseLocalLibrariesPath", vault_test::standin_dir().c_str());
    PostgresCluster& cluster = PostgresCluster::shared();
    configured().library = "Mestrid.dll";
    // The host is the cluster's directory: PostgreSQL clients accept a socket folder in place of a
    // host name.
    configured().hostName = cluster.directory();
    configured().instanceName = "5432";
    configured().userName = "vault";
    configured().databaseName = PostgresCluster::kVaultDatabase;
    DatabaseInterfaces::setDatabaseConfigurationSource(&configuredSource);
    Corvell::DBConfigurator().executeSQLfromResource(108, PostgresCluster::kVaultDatabase);
    return std::make_unique<PgConnection>(cluster.conninfo());
  }

  std::string log() const { return corvell_testing::installationLog("replication.log"); }
};

// One long test on one database. The later parts build on the rows the earlier ones left, so their
// order matters.
TEST_F(ReplicationMigration, ModesSwitchAndMigrationFollowTheInstaller) {
  VAULT_REQUIRE_POSTGRES();
  std::unique_ptr<PgConnection> db = useDatabase();
  db->exec("INSERT INTO ReplicationChannel (Name) VALUES ('c')");
  // Two packages, so that an update reaching only one of them would show. They start at 255, which
  // no case writes, so "255|255" proves that a mode left them alone.
  db->exec(
      "INSERT INTO ReplicationPackage (RChannelID, PackageName, ActiveCount, ReplicationMode) "
      "SELECT RChannelID, p, 0, 255 FROM ReplicationChannel, unnest(ARRAY['a', 'b']) AS p");
  const std::string switches =
      "SELECT ParamName FROM GlobalParameters WHERE ParamName IN ('DisableReplication', 'DisableReplication1to1', "
      "'DisableReplicationNto1') ORDER BY ParamName";
  const std::string modes = "SELECT ReplicationMode FROM ReplicationPackage ORDER BY RPackageID";
  const std::string uncoupled = "SELECT count(*) FROM GlobalParameters WHERE ParamName = 'UncoupledPassive'";

  struct Case {
    int mode;
    bool switchRow;  // the old "DisableReplication" is there
    int result;
    std::string switches;
    std::string modes;
    std::string uncoupledPassive;
  };
  // Mode 4 only renames and answers 0. Mode 5 leaves the packages but adds the setting. Mode 9
  // lies outside the range, so the switch keeps its old name while the packages get 9. Mode 0 runs
  // with no switch row at all, and the rename that matches nothing still lets the call answer 1.
  const std::vector<Case> cases = {
      {2, true, 1, "DisableReplicationNto1", "2|2", "0"},     {3, true, 1, "DisableReplicationNto1", "3|3", "0"},
      {4, true, 0, "DisableReplication1to1", "255|255", "0"}, {5, true, 1, "DisableReplication1to1", "255|255", "1"},
      {9, true, 1, "DisableReplication", "9|9", "0"},         {0, false, 1, "", "0|0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case starts from the same state. "UncoupledPassive" is deleted too, since the row left
    // by mode 5 would make the count wrong for the cases after it.
    db->exec(
        "DELETE FROM GlobalParameters WHERE ParamName IN ('DisableReplication', 'DisableReplication1to1', "
        "'DisableReplicationNto1', 'UncoupledPassive')");
    db->exec("UPDATE ReplicationPackage SET ReplicationMode = 255");
    if (c.switchRow) db->exec("INSERT INTO GlobalParameters VALUES ('DisableReplication', '0')");
    EXPECT_EQ(UpdateReplicationMode(c.mode), c.result);
    EXPECT_EQ(rows(*db, switches), c.switches);
    EXPECT_EQ(rows(*db, modes), c.modes);
    EXPECT_EQ(rows(*db, uncoupled), c.uncoupledPassive);
    // Holds for mode 9 and for the missing row as well: neither counts as an error.
    EXPECT_TRUE(g_DLLErrors.empty());
  }
  // Quoted values are masked in the log, while the bare number of the next check stays readable.
  EXPECT_NE(log().find("Executing SQL: UPDATE GlobalParameters SET ParamName = '********'  WHERE "
                       "ParamName = '********'"),
            std::string::npos);
  EXPECT_NE(log().find("Executing SQL: UPDATE ReplicationPackage SET ReplicationMode = 9"), std::string::npos);

  EXPECT_EQ(SetSatelliteMode(), 0);
  EXPECT_EQ(rows(*db, modes), "3|3");

  // A switch that cannot be renamed is reported and the mode still set; a
  // mode that cannot be set fails the export.
  db->exec("INSERT INTO GlobalParameters VALUES ('DisableReplication', '0'), ('DisableReplication1to1', '0')");
  // Mode 1 wants the name "DisableReplication1to1", which is already taken, so the rename fails.
  // The result is still 1, and only the log tells of the failure because the list is cleared
  // before the mode is set.
  EXPECT_EQ(UpdateReplicationMode(1), 1);
  EXPECT_NE(log().find("Reporting error : Failed to upgrade replication master switch"), std::string::npos);
  EXPECT_EQ(rows(*db, modes), "1|1");
  // With its table renamed, the UPDATE of the mode must fail.
  db->exec("ALTER TABLE ReplicationPackage RENAME TO away");
  EXPECT_EQ(UpdateReplicationMode(0), -1);
  // The database's text comes first, put there when the exception was made, and the step's own
  // text second. PostgreSQL folds unquoted names to lower case, hence "replicationpackage".
  ASSERT_EQ(g_DLLErrors.texts().size(), 2u);
  EXPECT_NE(g_DLLErrors.texts()[0].find("replicationpackage"), std::string::npos) << g_DLLErrors.texts()[0];
  EXPECT_EQ(g_DLLErrors.texts()[1], "Failed to upgrade replication mode");
  EXPECT_EQ(SetSatelliteMode(), -1);
  EXPECT_EQ(g_DLLErrors.texts().back(), "Failed to set replication mode");
  // The satellite row below is built from this table, so it gets its name back.
  db->exec("ALTER TABLE away RENAME TO ReplicationPackage");

  // A vault with satellites migrates as their base vault; the migration goes with it.
  const std::string satelliteCustomer =
      rows(*db,
           "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, "
           "Country, URL, ContactPerson, Note, Replicated) VALUES ('Sat', 'sat', '', '', '', '', '', '', '', '', "
           "'', '', 1) RETURNING CustomerID");
  // One row here is enough for the export to count satellites and pass isBAV => 1.
  db->exec(
      "INSERT INTO satellitevault (CustomerID, ReplicationPackageId) SELECT $1, min(RPackageID) "
      "FROM ReplicationPackage",
      {satelliteCustomer});
  EXPECT_EQ(MigrateReplicationProperties(), 0);
  EXPECT_TRUE(g_DLLErrors.empty());
  // The join proves that the property row belongs to the satellite's customer and to its package,
  // not merely that a row was added.
  EXPECT_EQ(rows(*db,
                 "SELECT count(*) FROM CustomerReplProp c JOIN satellitevault s ON s.CustomerID = c.ObjectID "
                 "AND s.ReplicationPackageId = c.PackID"),
            "1");
  // The catalog stores the procedure's name in lower case, as it was created without quotes.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM pg_proc WHERE proname = 'sp_migratereplprops'"), "0");
  EXPECT_NE(log().find("Executing SQL: CALL sp_migrateReplProps(isBAV => 1)"), std::string::npos);
  EXPECT_NE(log().find("Executing SQL: DROP PROCEDURE sp_migrateReplProps"), std::string::npos);
  // The first run dropped the procedure, so the second fails at the CALL, again with the
  // database's text before the step's.
  EXPECT_EQ(MigrateReplicationProperties(), -1);
  ASSERT_EQ(g_DLLErrors.texts().size(), 2u);
  EXPECT_NE(g_DLLErrors.texts()[0].find("sp_migratereplprops"), std::string::npos) << g_DLLErrors.texts()[0];
  EXPECT_EQ(g_DLLErrors.texts()[1], "Failed to Migrate Replication Properties");

  // Identical storage is switched off through the vault database's settings;
  // the export leaves the error list alone.
  db->exec("INSERT INTO GlobalParameters VALUES ('ReplicateStorageConfig', '1')");
  g_DLLErrors.clear();
  // This entry has to survive every call below, the failing one included; the last check of the
  // test looks for it.
  g_DLLErrors.append("earlier");
  EXPECT_EQ(ResetReplicateStorageConfig(), 0);
  EXPECT_EQ(rows(*db, "SELECT ParamValue FROM GlobalParameters WHERE ParamName = 'ReplicateStorageConfig'"), "0");
  const std::string lines = log();
  const std::size_t entry = lines.find("ResetReplicateStorageConfig ->");
  const std::size_t turned = lines.find("Turning off identical hard drive configuration setting.");
  // The three lines must stand in the order of entry, change and exit.
  EXPECT_LT(entry, turned);
  EXPECT_LT(turned, lines.find("ResetReplicateStorageConfig <-", entry));
  // The setting is 0 by now, so this call has nothing to change and still answers 0.
  EXPECT_EQ(ResetReplicateStorageConfig(), 0);
  configured().databaseName = "NoSuchDatabase";
  // Without the flush the next call could go on using what was set up for the old database name.
  DatabaseInterfaces::CDBModuleProvider::FlushDLLCache();
  EXPECT_EQ(ResetReplicateStorageConfig(), -1);
  EXPECT_NE(log().find("ResetReplicateStorageConfig failed. Error: "), std::string::npos);
  EXPECT_EQ(g_DLLErrors.texts(), std::vector<std::string>{"earlier"});
}

// The export is run against three states in turn: no key container, a container but no store, and
// both present.
TEST_F(ReplicationMigration, CertificateRemovalTakesTheKeyContainerAndOnlyItsCertificate) {
  const char* provider = "Microsoft RSA SChannel Cryptographic Provider";
  const auto makeContainer = [provider] {
    HCRYPTPROV handle = 0;
    ASSERT_TRUE(CryptAcquireContextA(&handle, "VaultService", provider, PROV_RSA_SCHANNEL,
                                     CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
    // Releasing closes the handle only; the container stays for the export to delete.
    CryptReleaseContext(handle, 0);
  };
  // A missing container fails with its text and Windows' code.
  EXPECT_EQ(RemoveReplicationCertificate(), static_cast<int>(NTE_BAD_KEYSET));
  // The number is NTE_BAD_KEYSET, 0x80090016, read as a signed 32-bit integer.
  EXPECT_EQ(g_DLLErrors.texts(), std::vector<std::string>{"Failed to delete cert: -2146893802"});

  // A missing store likewise, once the container went.
  makeContainer();
  // No store has been made yet, and the export opens only an existing one. The container is
  // deleted before that, which the access check below confirms.
  EXPECT_EQ(RemoveReplicationCertificate(), static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(g_DLLErrors.texts(), std::vector<std::string>{"Couldn't open the personal certificate store"});
  const std::string container = platform::key_container_file(true, provider, "VaultService");
  EXPECT_NE(::access(container.c_str(), F_OK), 0);

  // The previous call deleted the container although it failed, so a new one is needed.
  makeContainer();
  // Opened without the open-existing flag, so the store is created here.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
  ASSERT_NE(store, nullptr);
  // One certificate has the subject the export looks for; the other must be left behind.
  for (const auto& der : {vault_test::selfSignedCertificate({{"CN", "REPLSERVICE"}}, 1),
                          vault_test::selfSignedCertificate({{"CN", "OTHER"}}, 2)}) {
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
  }
  EXPECT_EQ(RemoveReplicationCertificate(), 0);
  EXPECT_TRUE(g_DLLErrors.empty());
  EXPECT_NE(::access(container.c_str(), F_OK), 0);
  std::vector<std::string> left;
  PCCERT_CONTEXT context = nullptr;
  // Each call frees the context it is given and answers the next one, so the loop runs to null
  // with nothing left to free.
  while ((context = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, context))) {
    left.push_back(std::string(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded));
  }
  ASSERT_EQ(left.size(), 1u);
  // The encoded certificate holds the subject's text as plain bytes, so a search for the name is
  // enough.
  EXPECT_NE(left[0].find("OTHER"), std::string::npos);
  CertCloseStore(store, 0);
  EXPECT_NE(log().find("RemoveReplicationCertificate ->"), std::string::npos);
}

}  // namespace
