#pragma once
// A whole copy of a folder's content for installation backups: modes,
// owners, times, extended attributes (the platform's Windows attributes
// among them) and symbolic links as they are; on disk before it returns.
// The folder copied may be another account's, which may rename and swap
// what it holds while root copies it: everything is reached through
// descriptors from the folder's own, each entry opened once and copied as
// what was opened, so no link is followed and nothing outside the
// folder's own tree is read.

#include <string>

namespace Corvell {

// Copies what is inside the folder open at `from` into the empty folder
// open at `to` (`fromShown` and `toShown` name them in failures) and
// flushes the file system that holds the copy. Raises std::system_error
// naming the path that failed.
void copyFolderContent(int from, const std::string& fromShown, int to, const std::string& toShown);

}  // namespace Corvell
