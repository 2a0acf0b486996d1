#pragma once
// The vault's database engine instance "VUVADE_DE": a PostgreSQL cluster
// of Debian's postgresql-common ("pg_createcluster 15 vuvade_de"), run as
// the service "MSSQL$VUVADE_DE". The worker is DBConfigurator (its engine
// operations); this header holds what they share, and what the engine's
// install (database_engine.cpp) shares with its removal and take-back
// (database_removal.h).
//
// The cluster's data and socket live in the folder the installer names
// ("data", "run"); no TCP. The install makes these folders, the log and
// the configuration folder, by descriptors, for the account "postgres";
// the cluster's tools (pg_createcluster, pg_ctl) and its service run as
// that account, never as root, since they work by path in its folders. The administrative role "postgres" logs in by
// peer from the installing account (ident map "vault"); every other role,
// "sa" among them, by SCRAM password. PG_CLUSTER_CONF_ROOT, when set, moves
// the cluster's configuration from /etc/postgresql (tests use it).

#include <sys/stat.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "installer/database_instance.h"
#include "platform/last_error.h"
#include "platform/win_types.h"

namespace Corvell {

extern const char* const kEngineServiceName;  // "MSSQL$VUVADE_DE"
extern const char* const kClusterVersion;     // "15"
extern const char* const kClusterName;        // "vuvade_de"

// "Data Source=.\VUVADE_DE;Integrated Security=SSPI;Initial Catalog=master;"
std::string vaultMasterConnection();

// Where the engine's programs are (VAULT_PG_BIN, else Debian's for the version).
std::string engineProgramDirectory();

// Removes the installation media left in the temporary folder for the type.
void purgeInstallationMedia(int engineType);

namespace engine {

extern const char kClusterOwner[];  // the account the cluster runs as, "postgres"
extern const char kConfigKey[];     // where the install records the engine type
// The cluster's postgresql.conf (Debian's: some 30 KB).
constexpr std::size_t kLargestSettings = 1024 * 1024;

// Each failure carries its own cause: a refusal its code, a failed system
// call its errno, never a last error that an earlier call left behind.
[[noreturn]] void fail(const std::string& text, DWORD code);
[[noreturn]] void failFromErrno(const std::string& text, int error,
                                platform::ErrnoContext context = platform::ErrnoContext::File);
// A service call's failure, with what the service manager said of it.
[[noreturn]] void failService(const std::string& text, int error);

// Whether a folder this process just made with mode 0700 is as it made
// it: its own, with no way in for its group or others. A parent with the
// setgid bit passes that bit on (02700), which setting the folder's mode
// then clears.
bool asMade(const struct stat& seen);

// Where postgresql-common keeps the cluster's configuration.
std::string clusterConfigDirectory();
// What a ping of the instance reaches.
std::string pingTarget(const DatabaseInstanceRecord& record);
// Records the instances installed on this computer.
void writeInstanceList(const std::vector<std::string>& names);

// A journal call whose failure carries its own cause: a system call's
// errno, else ERROR_INVALID_DATA.
template <typename Call>
auto journalCall(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::system_error& error) {
    fail(error.what(), platform::win_error_from_errno(error.code().value()));
  } catch (const std::runtime_error& error) {
    fail(error.what(), ERROR_INVALID_DATA);
  }
}
// The journal of the instance's install or removal.
std::string journalPath();

// Keeps the installs and removals of the instance apart for a whole call,
// so that none takes back the journal of an install that still runs; the
// lock goes with the process that holds it.
class InstanceLock {
 public:
  InstanceLock();
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace engine

}  // namespace Corvell
