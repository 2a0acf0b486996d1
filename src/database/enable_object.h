#pragma once
// Enabling and disabling vault objects, and setting the operating mode of
// tasks, on the vault itself in the vault database: for one task, user or
// account, or for everything below a customer, location, computer or
// account. Every changed record is marked for sending again by replication.
// No rights are checked here: the server side authorises its callers.

#include <cstdint>

#include "database/object_state.h"

// `value`: for DIVA_ENABLE_STATE on a task 1 enables and any other value
// disables, and a nonzero value on a suspect task submits the job that
// clears the suspicion instead; on an account or user the new active flag;
// for the operating-mode actions the new mode (accounts and users change
// nothing then). `cascade`: whether a customer, location or computer is
// walked at all, and whether an account's users change with it.
// 1 when carried out (or the type is not handled); 0 when anything raised
// on the way or an unsuspect job could not be submitted. Changes already
// written stay written. Concurrent requests race in the database.
std::int32_t EnableObject(CopyObjectType type, std::uint32_t id, std::uint32_t value, bool cascade,
                          DIVAEnableObjectType action);
