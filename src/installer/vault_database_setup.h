#pragma once

#include <string>

#include "installer/sql_client.h"

namespace Corvell {

// Lets `owner`, the owner of `database` on the instance `serverName` names,
// quiet the engine's statement logging in its own sessions there and in no
// other: the administrative role makes its function for it in that database
// (see Sql::quietLogDefinition) and takes back the owner's right to SET the
// settings, through `master`, its open session in "master". A schema of that
// name that another role made is left as it stands, and a line says so.
void letOwnerQuietItsSessions(Sql::Connection& master, const std::string& serverName, const std::string& database,
                              const std::string& owner);

}  // namespace Corvell
