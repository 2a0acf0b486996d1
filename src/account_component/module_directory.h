#pragma once

#include <string>

namespace Tolvern {

// The directory this library was loaded from; its sibling libraries and
// resources are looked up there.
std::string moduleDirectory();

}  // namespace Tolvern
