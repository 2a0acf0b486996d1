#pragma once
// A throwaway PostgreSQL cluster of the test support, recorded as the
// database instance ".\VUVADE_DE" that "QO_CONF:\VaultDB.cfg" names (QO_CONF
// is "C:\Bench"), with the installation log in "C:\Bench\install.log": the
// installer's SQL runner reaches it as it reaches a vault's database engine.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "config/config_file.h"
#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/database_instance.h"
#include "platform/registry.h"
#include "temporary_root.h"
#include "tests/support/postgres_cluster.h"

namespace vault_bench {

// Made on the first call, on a machine of the benchmark's own.
inline vault_test::PostgresCluster& installerCluster() {
  static vault_test::PostgresCluster* cluster = [] {
    temporaryRoot();
    ::setenv("VAULT_IPC_PREFIX", ("vb" + std::to_string(::getpid()) + ".").c_str(), 1);
    const std::string conf = "C:\\Bench";
    _WriteRegVal("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals", "QO_CONF", REG_SZ,
                 reinterpret_cast<const unsigned char*>(conf.c_str()), static_cast<std::uint32_t>(conf.size() + 1));
    ConfigFile file;
    file.setConfigStr("CONFIGVERSION", "3");
    file.setConfigStr("DATALIB", "Mestrid.dll");
    file.setConfigStr("DATABASESERVERNAME", ".\\VUVADE_DE");
    file.setConfigStr("VAULTID", "7");
    file.save("C:\\Bench\\VaultDB.cfg");
    vault_test::PostgresCluster& shared = vault_test::PostgresCluster::shared();
    Corvell::DatabaseInstanceRecord record;
    record.socketDirectory = shared.directory();
    record.administrativeRole = "vault";
    Corvell::recordDatabaseInstance("VUVADE_DE", record);
    SetInstallationLogFile("C:\\Bench\\install.log", false);
    return &shared;
  }();
  return *cluster;
}

}  // namespace vault_bench
