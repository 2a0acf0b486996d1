/*
 * Finds this library's directory by giving the loader an address inside it.
 */
#include "installer/module_directory.h"

#include "platform/library_loader.h"

namespace Corvell {

std::string moduleDirectory() { return platform::module_directory(reinterpret_cast<const void*>(&moduleDirectory)); }

}  // namespace Corvell
