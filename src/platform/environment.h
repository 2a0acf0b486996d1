#pragma once
// Where this machine's state lives (VAULT_ROOT), where named kernel objects
// live (VAULT_IPC_DIR) and how they are prefixed (VAULT_IPC_PREFIX). Read at
// every call: tests change them.

#include <string>

namespace platform {

// $VAULT_ROOT without a trailing slash; /var/lib/vault when unset.
std::string vault_root();

// $VAULT_IPC_PREFIX; "vault." when unset.
std::string ipc_prefix();

// $VAULT_IPC_DIR without a trailing slash, the folder of the named objects'
// entries; /run/vault-ipc when unset.
std::string ipc_dir();

}  // namespace platform
