#include "platform/environment.h"

#include <cstdlib>

namespace platform {

std::string vault_root() {
  const char* value = std::getenv("VAULT_ROOT");
  std::string root = (value && *value) ? value : "/var/lib/vault";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string ipc_prefix() {
  const char* value = std::getenv("VAULT_IPC_PREFIX");
  return value ? value : "vault.";
}

}  // namespace platform
