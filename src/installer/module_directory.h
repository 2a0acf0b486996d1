#pragma once

#include <string>

namespace Corvell {

// The directory this library was loaded from; its sibling libraries and
// resources are looked up there.
std::string moduleDirectory();

}  // namespace Corvell
