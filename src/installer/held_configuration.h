#pragma once
// The database cluster's configuration folder held open, reached by
// descriptors from "/", one folder at a time: none a link, each root's or
// the cluster account's, and root's open to others' writes only with the
// sticky bit. The account owns the folders above it (Debian's
// /etc/postgresql and its "15"), so a path would let it lead root to a
// folder of root's.

#include <sys/types.h>

#include <string>

#include "platform/account_ids.h"
#include "platform/unique_fd.h"

namespace Corvell {
namespace engine {

struct HeldConfiguration {
  platform::UniqueFd parent;  // the folder that holds it, where that is there
  platform::UniqueFd folder;  // none where it is gone
  std::string name;           // its name in `parent`
  std::string why;            // why it cannot be reached, naming where
};

// Reaches the folder at `path` into `held`. Given the account that owns
// the cluster, the folders missing on the way to it are made: root's and
// 0755, as `install -d` makes them, but for the one that holds it (the
// version folder), which is the account's, as the cluster's tools leave
// it; the folder itself is never made here.
void reachConfiguration(const std::string& path, HeldConfiguration& held,
                        const platform::AccountIds* makeFor = nullptr);

// Whether two descriptors hold one folder (device and inode).
bool sameFolder(int one, int other);

}  // namespace engine
}  // namespace Corvell
