#pragma once
// The vault's database engine instance "VUVADE_DE": a PostgreSQL cluster
// of Debian's postgresql-common ("pg_createcluster 15 vuvade_de"), run as
// the service "MSSQL$VUVADE_DE". The worker is DBConfigurator (its engine
// operations); this header holds what they share.
//
// The cluster's data and socket live in the folder the installer names
// ("data", "run"); no TCP. The administrative role "postgres" logs in by
// peer from the installing account (ident map "vault"); every other role,
// "sa" among them, by SCRAM password. PG_CLUSTER_CONF_ROOT, when set, moves
// the cluster's configuration from /etc/postgresql (tests use it).

#include <string>

namespace Corvell {

extern const char* const kEngineServiceName;  // "MSSQL$VUVADE_DE"
extern const char* const kClusterVersion;     // "15"
extern const char* const kClusterName;        // "vuvade_de"

// "Data Source=.\VUVADE_DE;Integrated Security=SSPI;Initial Catalog=master;"
std::string vaultMasterConnection();

// Removes the installation media left in the temporary folder for the type.
void purgeInstallationMedia(int engineType);

}  // namespace Corvell
