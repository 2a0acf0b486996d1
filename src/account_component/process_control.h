#pragma once
// The vault's processes as the manager lists them (hiding those of
// switched-off services) and the routine that stops one.

#include <vector>

#include "account_component/tolvern_types.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {

constexpr HRESULT kStopFailed = static_cast<HRESULT>(0x80040061u);

// Every process of the vault, page by page, filtered: the maintenance host
// only while maintenance is on (vaults from 6.1.0), replication jobs only
// while their kind of replication is on, the replication host once for
// each replication kind running (its misc code set to the kind's).
std::vector<DIVA::DIVAProcessProgressInfo> listedProcesses(DIVA::DIVAInterface::DIVAInterface2& session);

// Stops the process a client's object describes: a stop request (two or
// three for a running one), or for the replication and maintenance hosts
// the service switched off, or the pending replication events dropped.
// ManagerException 0x80040061 "Could not stop the process '<description>'"
// when the vault did not agree or the status allows no stop.
void stopVaultProcess(DIVA::DIVAInterface::DIVAInterface2& session, IProcess& process);

}  // namespace Tolvern
