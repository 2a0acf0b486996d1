#pragma once
// The name this machine gives itself, as the vault compares it with vault records.

#include <string>

#include "platform/system_info.h"

namespace vault_test {

inline std::string computer_name() {
  char name[260] = {};
  DWORD size = sizeof(name);
  return GetComputerNameA(name, &size) ? std::string(name) : std::string();
}

}  // namespace vault_test
