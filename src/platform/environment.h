#pragma once
// Where this machine's state lives (VAULT_ROOT) and how named kernel objects
// are prefixed (VAULT_IPC_PREFIX). Read at every call: tests change them.

#include <string>

namespace platform {

// $VAULT_ROOT without a trailing slash; /var/lib/vault when unset.
std::string vault_root();

// $VAULT_IPC_PREFIX; "vault." when unset.
std::string ipc_prefix();

}  // namespace platform
