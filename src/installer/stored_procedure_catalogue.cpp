/*
 * Builds the procedure list once, on first call, from entries included at compile time.
 */
#include "installer/stored_procedure_catalogue.h"

namespace Corvell {

const std::vector<StoredProcedure>& storedProcedureCatalogue() {
  static const std::vector<StoredProcedure> catalogue = {
#include "installer/stored_procedure_catalogue.inc"
  };
  return catalogue;
}

}  // namespace Corvell
