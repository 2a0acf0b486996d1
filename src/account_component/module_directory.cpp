/*
 * Finds the loaded library's own directory by passing an address inside it.
 */
#include "account_component/module_directory.h"

#include "platform/library_loader.h"

namespace Tolvern {

std::string moduleDirectory() { return platform::module_directory(reinterpret_cast<const void*>(&moduleDirectory)); }

}  // namespace Tolvern
