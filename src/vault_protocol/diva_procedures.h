#pragma once
// Names of the vault management protocol: the procedure numbers and their
// names, the command path of each program operation code, and the texts of
// the replication roles. The tables are data (diva_procedure_table.inc,
// diva_operation_table.inc).

#include <cstdint>
#include <string>

namespace DIVA {

enum DIVAProcedure : std::uint32_t {
#define DIVA_PROCEDURE(number, name) name = number,
#include "vault_protocol/diva_procedure_table.inc"
#undef DIVA_PROCEDURE
};

// The kinds of program a process registers as; the values are the codes.
enum DIVAProgramOperationCodes : std::int32_t {};
// Values used as replication roles: 1 to 4.
enum DIVAProgramMiscCodes : std::int32_t {};

// Fills the process-wide table of procedure names once; the first
// DIVAClient::Client calls it. Safe from any thread.
void fillProcedureNames();
// The name of a procedure ("DIVA_GETVER"); empty for a number without one.
std::string procedureName(std::uint32_t procedure);
// The number of rows of the table (once filled).
std::size_t procedureCount();

// The command path of a program operation code; "unknown/" for a code
// without one.
const char* translateDIVACode(int code);
// "Active", "Passive", "Base", "Satellite" for 1 to 4; empty otherwise.
std::string getReplicationRoleName(DIVAProgramMiscCodes role);

}  // namespace DIVA
