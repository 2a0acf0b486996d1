#pragma once
// Deleting and renaming one entry of a folder open as a descriptor, as
// DeleteFileA and MoveFileExA(MOVEFILE_REPLACE_EXISTING) treat a file, for
// callers that reached the folder without following links (root changing
// a tree another account may change): no link is followed, at the name or
// on the way, and the Windows share modes of a file's opens are kept.

#include <string>

#include "platform/win_types.h"

namespace platform {

// Deletes the entry `name` of the folder open at `folder`, which is no
// folder: a regular file only where every open of it shares it for
// deleting (whatever its read-only attribute), a link, FIFO, socket or
// device as itself. ERROR_SUCCESS, also where it is gone; else the
// Windows error: ERROR_SHARING_VIOLATION, ERROR_DIRECTORY where a folder
// is at the name, or what the system said.
DWORD delete_file_at(int folder, const std::string& name);

// Renames the entry `from` of the folder open at `from_folder`, which is
// no folder, to `to` of `to_folder`: a regular file there is replaced
// only where it is not read-only and every open of it shares it for
// deleting (else ERROR_ACCESS_DENIED), a link or another entry that is no
// folder as itself, a folder never (ERROR_ACCESS_DENIED). The source is
// moved only where every open of it shares it for deleting
// (ERROR_SHARING_VIOLATION). ERROR_SUCCESS or the Windows error.
DWORD move_file_at(int from_folder, const std::string& from, int to_folder, const std::string& to);

}  // namespace platform
