#pragma once
// The enabled and operating-mode state of a vault object, computed on the
// vault from the vault database and summed up over the objects below it
// (customer: locations; location: computers, then accounts; computer:
// tasks; account: users). No rights are checked here: the server side
// authorises its callers. Each call uses database interfaces of its own and
// may run on any thread.

#include <cstdint>

#include "database/database_interfaces.h"
#include "database/object_state.h"

// Customers (2) to users (7): 1 with the state written; 0 after any error,
// the state untouched. Other types answer 1 and leave the state. A
// customer, location or computer with `recursive` false, and objects not
// found, give (0, 0); an account with it false gives its own flag and 0.
std::int32_t GetObjectState(CopyObjectType type, std::uint32_t id, bool recursive, ObjectDisabilityState& state);

// The database library fills the map: 1 when it says so, 0 otherwise.
std::int32_t GetObjectStates(DatabaseInterfaces::ObjectStateMap& states);
