#pragma once
// Folders of the database cluster held open, reached by descriptors from
// "/", one folder at a time: none a link, each root's or the cluster
// account's, and root's open to writes of its group or of others only with
// the sticky bit.
// The account owns folders on the ways root takes (Debian's
// /etc/postgresql and its "15", /var/lib/postgresql, where an
// administrator may put the install's folder), so a path would let it
// lead root to a folder of root's.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/account_ids.h"
#include "platform/unique_fd.h"

namespace Corvell {
namespace engine {

// A walk down a path from "/", as far as its folders are there.
struct HeldWay {
  std::vector<std::string> names;  // the path's names, outermost first
  std::size_t reached = 0;         // how many of them are there
  platform::UniqueFd above;        // the folder that holds `at`, none for "/"
  platform::UniqueFd at;           // the deepest folder reached
  std::string why;                 // why the way cannot be taken, naming where
};

// Walks `path` into `way`. Given the account that owns the cluster, the
// folders missing on the way are made: root's and 0755, as `install -d`
// makes them, but for the one that holds the last (the configuration's
// version folder), which is the account's, as the cluster's tools leave
// it; the last is never made here.
void walkSafely(const std::string& path, HeldWay& way, const platform::AccountIds* makeFor = nullptr);

struct HeldConfiguration {
  platform::UniqueFd parent;  // the folder that holds it, where that is there
  platform::UniqueFd folder;  // none where it is gone
  std::string name;           // its name in `parent`
  std::string why;            // why it cannot be reached, naming where
};

// Reaches the configuration folder at `path` into `held`, as walkSafely
// walks (and makes) the way to it.
void reachConfiguration(const std::string& path, HeldConfiguration& held,
                        const platform::AccountIds* makeFor = nullptr);

// Whether two descriptors hold one folder (device and inode).
bool sameFolder(int one, int other);

}  // namespace engine
}  // namespace Corvell
