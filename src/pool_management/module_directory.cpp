/*
 * Passes its own function address to the platform layer to identify the module.
 */
#include "pool_management/module_directory.h"

#include "platform/library_loader.h"

namespace Pelmark {

std::string moduleDirectory() { return platform::module_directory(reinterpret_cast<const void*>(&moduleDirectory)); }

}  // namespace Pelmark
