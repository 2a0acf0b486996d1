#pragma once
// CManager: Tolvern's entry object. Each operation takes a vault
// connection object first and opens its own session (see error_model.h for
// how failures reach the caller). Apartment-threaded: called on the thread
// that made it, it takes no lock.

#include "account_component/tolvern_types.h"

namespace Tolvern {

class CManager : public CManagerSurface {
 public:
  // Fills the object-type names (once per process) and switches the file
  // read cache's table lookup off for the whole process.
  explicit CManager(platform::ModuleCount* module = nullptr);
};

}  // namespace Tolvern
