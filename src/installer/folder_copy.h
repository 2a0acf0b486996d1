#pragma once
// A whole copy of a folder's content for installation backups: modes,
// owners, times, extended attributes (the platform's Windows attributes
// among them) and symbolic links as they are; on disk before it returns.

#include <string>

namespace Corvell {

// Copies what is inside `from` into the existing folder `to` (POSIX paths)
// and flushes the file system that holds it. Raises std::system_error
// naming the path that failed.
void copyFolderContent(const std::string& from, const std::string& to);

}  // namespace Corvell
