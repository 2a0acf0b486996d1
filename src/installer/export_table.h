#pragma once
// The table of this library's exports by family: the name the installer
// binds each by, which for all but two is the plain function name.

#include <cstddef>

namespace Corvell {

struct ExportRow {
  const char* family;
  const char* name;
  const char* symbol;  // the name in the library's symbol table
};

extern const ExportRow kExportTable[];
extern const std::size_t kExportCount;

}  // namespace Corvell
