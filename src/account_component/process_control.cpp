/*
 * Builds the list of vault processes a client sees and stops a process from it. Listing reads the
 * replication and maintenance settings first, because they decide which rows are dropped, kept or
 * repeated per replication kind. A repeated row carries its kind in the misc code, and stopping
 * uses that code to choose the replication to switch off. On vaults new enough, the replication
 * and maintenance hosts are stopped by changing settings; other active processes get stop
 * requests.
 */
#include "account_component/process_control.h"

#include <algorithm>
#include <list>

#include "account_component/manager_exception.h"
#include "account_component/replication_roles.h"
#include "account_component/vault_session.h"
#include "foundation/error.h"
#include "platform/bstr.h"

namespace Tolvern {
namespace {

// These versions gate the calls: the replication configuration is used from 5.6.0 and the
// maintenance settings from 6.1.0. From 7.0.0, 1:1 and N:1 replication are switched off
// separately.
const DIVA::DIVAVersion kReplicationFrom{5, 6, 0};
const DIVA::DIVAVersion kMaintenanceFrom{6, 1, 0};
const DIVA::DIVAVersion kSplitSwitchesFrom{7, 0, 0};
// Compared with the whole description of a queued entry. If the two texts drift apart, stopping
// that entry reports success without removing the events.
constexpr char kPendingEvents[] = "Replication Jobs Pending";

bool replicationJob(std::uint32_t operation) {
  // Relies on the order of the operation codes: whatever lies between the two bounds counts as a
  // replication job.
  return operation == ProgReplication || (operation >= ConfigurationReplication && operation <= DataReplication);
}

// The replication kinds running: 1 or 2 unless 1:1 is off, 3 or 4 unless N:1 is off.
std::vector<std::uint32_t> runningKinds(DIVA::DIVAInterface::DIVAInterface2& session,
                                        const DIVA::DIVAReplicationGlobalConfigBase& config) {
  DIVA::DIVAReplicationRoles roles;
  readReplicationRoles(session, roles);
  std::vector<std::uint32_t> kinds;
  if (!config.disableReplication1to1) {
    // Active is asked before passive, and base before satellite below, so each pair adds at most
    // one kind and the result holds two at most.
    if (roles.activeRoleState == On) {
      kinds.push_back(ActiveReplicationProcess);
    } else if (roles.passiveRoleState == On) {
      kinds.push_back(PassiveReplicationProcess);
    }
  }
  if (!config.disableReplicationNto1) {
    if (roles.baseRoleState == On) {
      kinds.push_back(BaseReplicationProcess);
    } else if (roles.satelliteRoleState == On) {
      kinds.push_back(SatelliteReplicationProcess);
    }
  }
  return kinds;
}

// Whether a replication job's kind of replication is switched off.
bool switchedOff(const DIVA::DIVAReplicationGlobalConfigBase& config, std::uint32_t misc) {
  // A job of unknown kind follows the overall switch. A misc code outside these kinds is never
  // treated as switched off, so its job stays listed.
  switch (misc) {
    case UnknownReplicationProcess:
      return config.replicationDisabled;
    case ActiveReplicationProcess:
    case PassiveReplicationProcess:
      return config.disableReplication1to1;
    case BaseReplicationProcess:
    case SatelliteReplicationProcess:
      return config.disableReplicationNto1;
    default:
      return false;
  }
}

// Throws the failed HRESULT itself, so callers have to catch that type besides ManagerException.
// Value appears only as the result and must be named at the call.
template <class Value, class Getter>
Value read(IProcess& process, Getter getter) {
  Value value{};
  const HRESULT hr = (process.*getter)(&value);
  if (FAILED(hr)) throw hr;
  return value;
}

std::string readText(IProcess& process, HRESULT (IProcess::*getter)(BSTR*)) {
  platform::ScopedBstr text;
  const HRESULT hr = (process.*getter)(text.receive());
  if (FAILED(hr)) throw hr;
  return text.utf8();
}

}  // namespace

std::vector<DIVA::DIVAProcessProgressInfo> listedProcesses(DIVA::DIVAInterface::DIVAInterface2& session) {
  const DIVA::DIVAVersion version = session.getVersion();
  // Vaults before 5.6.0 neither replicate nor answer the configuration read.
  DIVA::DIVAReplicationGlobalConfigBase config;
  if (atLeast(version, kReplicationFrom)) session.getReplicationConfig(1, config);  // unchecked, read only
  DIVA::DIVAMaintenanceSettingsParam maintenance;
  // On an older vault the settings keep their defaults, and those decide below whether the
  // maintenance host is listed.
  if (atLeast(version, kMaintenanceFrom)) session.getMaintenanceSettings(maintenance);
  const std::vector<std::uint32_t> kinds = runningKinds(session, config);

  std::vector<DIVA::DIVAProcessProgressInfo> listed;
  std::list<DIVA::DIVAProcessProgressInfo> page;
  // The flag 1 starts the listing and 0 continues it. A negative status ends it like an empty
  // page, so rows from earlier pages are still returned.
  for (unsigned first = 1;; first = 0) {
    if (session.GetProcProgressInfo(first, 0xFFFFFFFFu, 0, std::string(), &page) < 0 || page.empty()) break;
    for (const auto& process : page) {
      if (process.operationCode == MaintenanceHost) {
        if (maintenance.maintenanceStatus) listed.push_back(process);
      } else if (replicationJob(process.operationCode)) {
        if (!switchedOff(config, process.miscCode)) listed.push_back(process);
      } else if (process.operationCode == ReplHost) {
        // The host is one process but gets a row for each running kind. With the active and
        // satellite roles on, two rows share a process id and differ in misc code; with no kind
        // running the host is not listed.
        for (std::uint32_t kind : kinds) {
          listed.push_back(process);
          listed.back().miscCode = kind;
        }
      } else {
        listed.push_back(process);
      }
    }
  }
  return listed;
}

void stopVaultProcess(DIVA::DIVAInterface::DIVAInterface2& session, IProcess& process) {
  // Everything is read from the process before a request goes out, so a failing getter leaves the
  // vault untouched.
  const ProcessStatus status = read<ProcessStatus>(process, &IProcess::get_Status);
  const OperationCode operation = read<OperationCode>(process, &IProcess::get_Operation);
  const ULONG processId = read<ULONG>(process, &IProcess::get_ProcessId);
  const ULONG threadId = read<ULONG>(process, &IProcess::get_ThreadId);
  const std::string guid = readText(process, &IProcess::get_SessionGUID);
  const std::string description = readText(process, &IProcess::get_Description);
  const ProcessMiscCode misc = read<ProcessMiscCode>(process, &IProcess::get_MiscCode);
  const DIVA::DIVAVersion version = session.getVersion();

  // Sends the request with last argument 0, whose result is not used, then with 1. Unless that
  // second call gives 2, it is repeated and the repeat's result counts.
  const auto stopJob = [&] {
    session.StopProcess(processId, threadId, guid, 0);
    const long second = session.StopProcess(processId, threadId, guid, 1);
    return second == 2 ? second : session.StopProcess(processId, threadId, guid, 1);
  };
  // Stays -1 when the configuration cannot be read or the status is not handled, so both end in
  // the exception below.
  long result = -1;
  switch (status) {
    case Inactive:
      result = session.StopProcess(processId, threadId, guid, 1);
      break;
    case Running:
    case RequestPending:
      if (atLeast(version, kReplicationFrom) && operation == ReplHost) {
        DIVA::DIVAReplicationGlobalConfigBase config;
        // An unread configuration sent back would put the vault's settings to defaults.
        if (session.getReplicationConfig(1, config) != 1) break;
        // Older vaults get the one overall switch. Otherwise the misc code picks the pair, so
        // stopping a base row leaves 1:1 replication as it was.
        if (olderThan(version, kSplitSwitchesFrom)) {
          config.replicationDisabled = true;
        } else if (misc == ActiveReplicationProcess || misc == PassiveReplicationProcess) {
          config.disableReplication1to1 = true;
        } else if (misc == BaseReplicationProcess || misc == SatelliteReplicationProcess) {
          config.disableReplicationNto1 = true;
        }
        result = session.setReplicationConfig(config);
      } else if (atLeast(version, kReplicationFrom) && operation == MaintenanceHost) {
        DIVA::DIVAMaintenanceSettingsParam off;
        off.maintenanceStatus = false;
        result = session.setMaintenanceSettings(off);
      } else {
        result = stopJob();
      }
      break;
    case Queued:
      // Another queued entry counts as stopped without a call to the vault.
      result = description == kPendingEvents ? session.removePendingReplicationEvents() : 1;
      break;
    default:
      break;
  }
  // Success starts at 1, so a 0 from the vault is reported as a failure too.
  if (result < 1) {
    throw ManagerException(VaultUtilities::formatMessage("Could not stop the process '%s'", description.c_str()),
                           kStopFailed);
  }
}

}  // namespace Tolvern
