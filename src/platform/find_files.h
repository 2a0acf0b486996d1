#pragma once
// Directory listings as Windows gives them: FindFirstFileA with "*" and "?"
// in the last component of the pattern, matched without regard to case and
// with the DOS rules Windows applies ("*.*" is everything, "*." the names
// without an extension, "?" also matches nothing before a dot or the end).
// Below a drive or share root the listing starts with "." and ".." when the
// pattern matches them; the other names follow in the order of their upper
// case forms, as NTFS keeps them. A pattern without wildcards finds the one
// name. Errors: ERROR_PATH_NOT_FOUND for a missing directory,
// ERROR_FILE_NOT_FOUND when nothing matches, ERROR_NO_MORE_FILES at the end.
// A folder that cannot be listed to its end fails FindFirstFileA with the
// error (EIO, EBADMSG: ERROR_IO_DEVICE), and an entry listed that cannot be
// looked at fails the call that reaches it: never an empty folder, never
// the end. An entry gone since the listing, or a link whose target cannot
// be reached, is passed over.

#include <functional>
#include <string>

#include "platform/file_types.h"

HANDLE FindFirstFileA(const char* file_name, LPWIN32_FIND_DATAA find_data);
// FindExInfoStandard and FindExInfoBasic fill each entry as FindFirstFileA
// (there is no short name to leave out). FindExInfoNames fills the name and,
// as the full facts would give them, FILE_ATTRIBUTE_DIRECTORY and
// FILE_ATTRIBUTE_REPARSE_POINT, else FILE_ATTRIBUTE_NORMAL; sizes and times
// stay zero. It reads no entry's facts but those of directories and links,
// so it also hands out a name removed after the listing was read, as a
// Windows listing may. The search ops are FindExSearchNameMatch and
// FindExSearchLimitToDirectories (a hint, as on Windows); no filter, no flags.
HANDLE FindFirstFileExA(const char* file_name, FINDEX_INFO_LEVELS info_level, LPWIN32_FIND_DATAA find_data,
                        FINDEX_SEARCH_OPS search_op, void* search_filter, DWORD additional_flags);
BOOL FindNextFileA(HANDLE find_file, LPWIN32_FIND_DATAA find_data);
BOOL FindClose(HANDLE find_file);

namespace platform {

// Whether `name` matches the FindFirstFileA pattern `pattern` (one component).
bool wildcard_match(const std::string& pattern, const std::string& name);

// Whether `handle` is a live search of FindFirstFileA (closed by FindClose only).
bool is_find_handle(HANDLE handle);

// Hands each entry FindFirstFileA and FindNextFileA find for `pattern` to
// `each` until it answers false. ERROR_SUCCESS once the search ended (or
// `each` stopped it); ERROR_FILE_NOT_FOUND where nothing matches,
// ERROR_PATH_NOT_FOUND where the folder is not there; else the error that
// cut the search short, which a caller must not take for its end.
DWORD for_each_found(const std::string& pattern, const std::function<bool(const WIN32_FIND_DATAA&)>& each);

}  // namespace platform
