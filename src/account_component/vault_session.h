#pragma once
// The vault session of one manager call (or one data object's update or
// init): opened from the client's connection object, released when the
// call ends, which disconnects it. Nothing is kept between calls.

#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/dispatch.h"
#include "vault_protocol/connect_records.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {

// "7.12" for 7.1.2: the patch number follows the minor one directly.
std::string versionText(const DIVA::DIVAVersion& version);
// Field by field on major, minor and patch, as unsigned numbers.
bool olderThan(const DIVA::DIVAVersion& version, const DIVA::DIVAVersion& reference);
bool newerThan(const DIVA::DIVAVersion& version, const DIVA::DIVAVersion& reference);
bool atLeast(const DIVA::DIVAVersion& version, const DIVA::DIVAVersion& reference);

// The newest vault this component manages.
constexpr DIVA::DIVAVersion kNewestVault{7, 0, 1};

// Opens the session `vaultInfo` describes: ManagerException 0x80040002 when
// it is no connection object, E_FAIL for an unknown authentication mode
// (nothing is connected), 0x80040050 for a vault newer than 7.0.1 (after
// disconnecting); the protocol client's own errors pass through. A getter
// of the connection object that fails raises its HRESULT.
boost::shared_ptr<DIVA::DIVAInterface::DIVAInterface2> openSession(IDispatch* vaultInfo);

}  // namespace Tolvern
