// The replication state an upgrade or a new satellite must follow: the
// replication switch renamed, the packages' mode, the old per-object flags
// moved into the per-package tables, identical storage switched off, and the
// replication service's certificate removed.

#include <cstdio>
#include <exception>
#include <string>

#include "config/global_setting_helper_adapter.h"
#include "installer/corvell_exports.h"
#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "installer/export_frame.h"
#include "installer/loggable.h"
#include "installer/sql_client.h"
#include "installer/sql_scrubber.h"
#include "installer/unexpected_error.h"
#include "platform/certificate_store.h"
#include "platform/last_error.h"

namespace {

using Corvell::g_DLLErrors;
using Corvell::logger;

constexpr const char* kVaultCatalog = "Vault";
// SetSatelliteMode writes this value, and UpdateReplicationMode counts it among the N-to-1 modes.
constexpr int kSatelliteMode = 3;
// This mode is never written to ReplicationPackage: UpdateReplicationMode turns it into the
// "UncoupledPassive" setting.
constexpr int kUncoupledPassiveMode = 5;
constexpr int kOnlyRenameMode = 4;

// Every statement is logged before it runs.
void executeSql(const std::string& statement) {
  // The log gets the statement as shownStatement renders it, with quoted values masked, while the
  // database gets it whole.
  logger().printLog("Executing SQL: " + Sql::shownStatement(statement));
  Corvell::DBConfigurator().executeQuery(statement, kVaultCatalog);
}

// `format` must hold exactly one %d, which the compiler cannot check here. A result longer than
// 255 characters would be cut.
std::string formatted(const char* format, int value) {
  char text[256];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// `failure` and then the cause's text; an unexpected_error put its text in
// the list when it was made, so only `failure` is added for it.
void addFailure(const std::string& failure, const std::exception& cause) {
  g_DLLErrors.append(failure);
  // The order in the list therefore differs: an ordinary exception's text follows `failure`, an
  // unexpected_error's text stands before it.
  if (dynamic_cast<const Corvell::unexpected_error*>(&cause) == nullptr) g_DLLErrors.append(cause.what());
}

// Runs `step`; a failure adds `failure` and its text, or `unknown`, and answers false.
template <class Step>
bool runStep(const std::string& failure, const std::string& unknown, Step step) {
  // Nothing thrown by `step` gets out of here, so a caller that must stop on failure has to look
  // at the answer.
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    addFailure(failure, error);
  } catch (...) {
    g_DLLErrors.append(unknown);
  }
  return false;
}

// Whether this vault serves satellites as their base vault: it has satellites.
bool isBaseVault() {
  Corvell::DBConfigurator configurator;
  configurator.getConnection(Corvell::DBConfigDynamic());
  // The connection string is read only after getConnection has run on the same configurator, and
  // is then pointed at the vault's catalog.
  Sql::Connection connection(
      Corvell::DBConfigurator::getConnectionStringWithCatalogName(configurator.connectionString, kVaultCatalog));
  connection.open();
  const std::string statement = "SELECT count(*) FROM satellitevault";
  logger().printLog("Executing SQL: " + Sql::shownStatement(statement));
  Sql::Command command(connection, statement);
  const auto satellites = command.executeScalar();
  // The count arrives as text: "0" or no value at all means no satellites, "2" means a base vault.
  return satellites && *satellites != "0";
}

}  // namespace

// Answers 1 when the mode was put in place, 0 when only the switch was to be renamed, and -1 when
// the packages could not be updated. The switch and the mode are separate steps, and only the
// second decides the result.
extern "C" int UpdateReplicationMode(int mode) {
  return Corvell::runDatabaseExport("UpdateReplicationMode", [mode] {
    // A mode outside 0 to 5 renames nothing but is still written to the packages below: 9 leaves
    // "DisableReplication" alone and sets ReplicationMode = 9.
    if (mode >= 0 && mode <= 5) {
      // Modes 2 and 3 take the N-to-1 name; 0, 1, 4 and 5 take the 1-to-1 name.
      const bool nTo1 = mode == 2 || mode == 3;
      const std::string name = nTo1 ? "DisableReplicationNto1" : "DisableReplication1to1";
      // The answer is ignored on purpose of the flow below: a failed rename does not keep the mode
      // from being set. The WHERE clause matches the old name only, so a repeated call changes no
      // row and counts as a success.
      runStep("Failed to upgrade replication master switch",
              "Failed to upgrade replication master switch. Generic error.", [&name] {
                executeSql("UPDATE GlobalParameters SET ParamName = '" + name +
                           "'  WHERE ParamName = 'DisableReplication'");
              });
    }
    // The mode is a step of its own: the list holds its failure only.
    g_DLLErrors.clear();
    if (mode == kOnlyRenameMode) return 0;
    if (mode == kUncoupledPassiveMode) {
      // This runs outside runStep, so an exception from the settings goes up to runDatabaseExport.
      CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->updateGlobalSetting("UncoupledPassive", std::int32_t{1});
      return 1;
    }
    const bool done =
        runStep("Failed to upgrade replication mode", "Failed to upgrade replication mode. Critical error.",
                [mode] { executeSql(formatted("UPDATE ReplicationPackage SET ReplicationMode = %d", mode)); });
    return done ? 1 : -1;
  });
}

// The three steps depend on their order. Since each reports failure by throwing, the first failure
// skips the rest and the export answers -1.
extern "C" int MigrateReplicationProperties() {
  return Corvell::runDatabaseExport("MigrateReplicationProperties", [] {
    const bool done = runStep("Failed to Migrate Replication Properties",
                              "Failed to Migrate Replication Properties. Critical error.", [] {
                                // The procedure takes a number, not a boolean: a vault with
                                // satellites yields "CALL sp_migrateReplProps(isBAV => 1)".
                                const int isBAV = isBaseVault() ? 1 : 0;
                                executeSql(formatted("CALL sp_migrateReplProps(isBAV => %d)", isBAV));
                                // Reached only after the CALL succeeded, so a failed migration
                                // keeps its procedure and can be tried again. After a success a
                                // second run of this export fails at the CALL.
                                executeSql("DROP PROCEDURE sp_migrateReplProps");
                              });
    return done ? 0 : -1;
  });
}

extern "C" int SetSatelliteMode() {
  return Corvell::runDatabaseExport("SetSatelliteMode", [] {
    const bool done = runStep("Failed to set replication mode", "Failed to set replication mode. Critical error.", [] {
      // There is no WHERE clause: every package becomes a satellite's.
      executeSql(formatted("UPDATE ReplicationPackage SET ReplicationMode = %d", kSatelliteMode));
    });
    return done ? 0 : -1;
  });
}

// Answers 0 when the setting is off at the end, whether or not it had to be changed, and -1 on
// failure. The inner handlers log the failure; the outer one covers a log that throws, including
// from inside those handlers.
extern "C" int ResetReplicateStorageConfig() {
  // Only logs: the error list is the installer's from an earlier call.
  try {
    logger().printLog("ResetReplicateStorageConfig ->");
    try {
      std::int32_t replicate = 0;
      CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->getGlobalSetting("ReplicateStorageConfig", replicate,
                                                                           std::int32_t{0});
      // The setting is written only when it is on, so the log line below marks a real change.
      if (replicate != 0) {
        logger().printLog("Turning off identical hard drive configuration setting.");
        CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->updateGlobalSetting("ReplicateStorageConfig",
                                                                                std::int32_t{0});
      }
      logger().printLog("ResetReplicateStorageConfig <-");
      return 0;
    } catch (const std::exception& error) {
      logger().printMessage("ResetReplicateStorageConfig failed. Error: %s", error.what());
    } catch (...) {
      logger().printLog("ResetReplicateStorageConfig failed.");
    }
  } catch (...) {
    // The log itself failed: the result still tells.
  }
  return -1;
}

// Deletes the key container first and the certificate second. An early return therefore can leave
// the container gone and the certificate still in place. Apart from 0, the result is the Windows
// error code, cast to int.
extern "C" int RemoveReplicationCertificate() {
  const Corvell::ExportFrame frame = Corvell::transactionExport("RemoveReplicationCertificate ->",
                                                                "Unknown exception in RemoveReplicationCertificate.");
  return Corvell::runExport(frame, []() -> int {
    static const char kSubject[] = "CN=REPLSERVICE";
    DWORD size = 0;
    // The first call has no buffer and only asks for the size of the encoded name; the second one
    // fills the string made to that size.
    if (!CertStrToNameA(X509_ASN_ENCODING, kSubject, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr)) {
      // The code is taken before the append, which could itself change the last error.
      const DWORD error = GetLastError();
      g_DLLErrors.append("Invalid certificate name");
      return static_cast<int>(error);
    }
    std::string encoded(size, '\0');
    BYTE* data = reinterpret_cast<BYTE*>(&encoded[0]);
    if (!CertStrToNameA(X509_ASN_ENCODING, kSubject, CERT_X500_NAME_STR, nullptr, data, &size, nullptr)) {
      const DWORD error = GetLastError();
      g_DLLErrors.append("Invalid certificate name (2)");
      return static_cast<int>(error);
    }
    HCRYPTPROV provider = 0;
    // With CRYPT_DELETEKEYSET this call deletes the container instead of opening it, and
    // `provider` holds no handle afterwards, so none is released.
    if (!CryptAcquireContextA(&provider, "VaultService", "Microsoft RSA SChannel Cryptographic Provider",
                              PROV_RSA_SCHANNEL, CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET)) {
      const DWORD error = GetLastError();
      // The code is printed signed: 0x80090016 appears as -2146893802.
      g_DLLErrors.append(formatted("Failed to delete cert: %d", static_cast<int>(error)));
      return static_cast<int>(error);
    }
    // With the open-existing flag a missing store is an error and is not created.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "MY");
    if (!store) {
      const DWORD error = GetLastError();
      g_DLLErrors.append("Couldn't open the personal certificate store");
      return static_cast<int>(error);
    }
    // The blob only points into `encoded`, which must live until the search is over.
    CERT_NAME_BLOB subject{size, data};
    int result = 0;
    // Finding no certificate is a success. At most one is removed in a call: the first whose whole
    // subject name matches.
    if (PCCERT_CONTEXT certificate =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &subject, nullptr)) {
      // The delete call frees the context even when it fails, so there is no separate release.
      if (!CertDeleteCertificateFromStore(certificate)) {
        result = static_cast<int>(GetLastError());
        g_DLLErrors.append("Couldn't remove the old certificate");
      }
    }
    CertCloseStore(store, 0);
    // Closing the store may change the last error, so the code of the failed delete is put back
    // for a caller that reads it.
    if (result != 0) SetLastError(static_cast<DWORD>(result));
    return result;
  });
}
