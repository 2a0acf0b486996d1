#pragma once
// The process-wide names of object types (OBJECT_TYPE_ENUM numbers) used
// in log lines. The map is filled once, by the first manager made in the
// process, and stays empty until then; reads never race the fill.

#include <map>
#include <string>

namespace Tolvern {

void fillObjectTypeNames();

// The name of `type`; "" for a type without one (OTE_VAULT) or before the fill.
std::string objectTypeName(int type);

// A copy of the whole map.
std::map<int, std::string> objectTypeNames();

}  // namespace Tolvern
