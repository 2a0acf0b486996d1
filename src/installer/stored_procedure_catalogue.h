#pragma once
// The catalogue of the vault database's stored procedures and functions: what
// the stored-procedure script makes, each with the area it serves.

#include <vector>

namespace Corvell {

struct StoredProcedure {
  const char* name;  // as the callers spell it; the database keeps it in lower case
  const char* area;  // "tasks", "pools", "storage", ...
};

// Every procedure, in the catalogue's order.
const std::vector<StoredProcedure>& storedProcedureCatalogue();

}  // namespace Corvell
