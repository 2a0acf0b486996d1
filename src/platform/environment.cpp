#include "platform/environment.h"

#include <cstdlib>

namespace platform {

namespace {

// The folder `name` names, without a trailing slash; `fallback` when unset.
std::string folder_setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string folder = (value && *value) ? value : fallback;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

std::string vault_root() { return folder_setting("VAULT_ROOT", "/var/lib/vault"); }

std::string ipc_dir() { return folder_setting("VAULT_IPC_DIR", "/run/vault-ipc"); }

std::string ipc_prefix() {
  const char* value = std::getenv("VAULT_IPC_PREFIX");
  return value ? value : "vault.";
}

}  // namespace platform
