// vault_pending_renames: carries out the moves and deletions that were put
// off until the machine's next start ("PendingFileRenameOperations"), in the
// order they were recorded, before the vault's services start (the unit
// vault-pending-renames.service). A replay cut short is simply run again.
// Exit status 0 when every entry was carried out, else 1: also where a list
// could not be read (a store refused, a value root does not take).
#include <cstdio>

#include "platform/pending_renames.h"

int main() {
  const platform::ReplayResult result = platform::replay_pending_renames();
  for (const std::string& failure : result.failures)
    std::fprintf(stderr, "vault_pending_renames: %s\n", failure.c_str());
  if (result.unread > 0) {
    std::printf("vault_pending_renames: %d done, %d failed, %d list(s) not read\n", result.done, result.failed,
                result.unread);
  } else {
    std::printf("vault_pending_renames: %d done, %d failed\n", result.done, result.failed);
  }
  return result.failures.empty() ? 0 : 1;
}
