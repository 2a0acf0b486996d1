/*
 * Turns protocol numbers into text from tables that are expanded out of .inc files at compile
 * time. Procedure names are copied once into a shared map, and both readers run the fill first, so
 * no caller depends on start-up order. Operation codes and roles are looked up in constant arrays
 * and need no fill.
 */
#include "vault_protocol/diva_procedures.h"

#include <map>
#include <mutex>

namespace DIVA {

namespace {

struct ProcedureRow {
  std::uint32_t number;
  const char* name;
};

const ProcedureRow kProcedures[] = {
#define DIVA_PROCEDURE(number, name) {number, #name},
#include "vault_protocol/diva_procedure_table.inc"
#undef DIVA_PROCEDURE
};

struct OperationRow {
  int code;
  const char* text;
};

const OperationRow kOperations[] = {
#define DIVA_OPERATION(code, text) {code, text},
#include "vault_protocol/diva_operation_table.inc"
#undef DIVA_OPERATION
};

const char* const kRoles[] = {"Active", "Passive", "Base", "Satellite"};

std::once_flag g_namesFilled;
std::map<std::uint32_t, std::string> g_names;  // written once, then only read

}  // namespace

void fillProcedureNames() {
  std::call_once(g_namesFilled, [] {
    // emplace keeps the first row of a repeated number, so procedureCount counts distinct numbers.
    for (const ProcedureRow& row : kProcedures) g_names.emplace(row.number, row.name);
  });
}

std::string procedureName(std::uint32_t procedure) {
  // The table may only be read once the fill has completed.
  fillProcedureNames();
  auto found = g_names.find(procedure);
  return found == g_names.end() ? std::string() : found->second;
}

std::size_t procedureCount() {
  fillProcedureNames();
  return g_names.size();
}

const char* translateDIVACode(int code) {
  for (const OperationRow& row : kOperations)
    if (row.code == code) return row.text;
  return "unknown/";
}

std::string getReplicationRoleName(DIVAProgramMiscCodes role) {
  const int value = static_cast<int>(role);
  // The check guards the index below: 1 reads kRoles[0] and 4 reads kRoles[3].
  if (value < 1 || value > 4) return std::string();
  return kRoles[value - 1];
}

}  // namespace DIVA
