#include "pool_management/pelmark_exception.h"

namespace Pelmark {

// Out of line: the class's type information is emitted once, in this library.
PelmarkException::~PelmarkException() = default;

}  // namespace Pelmark
