#pragma once
// The files of a mount's bookkeeping (its plan, its marker, the copies it
// places) as the task mounter and the claim of a synchronisation folder
// read, write, list and remove them. Paths are Windows paths.

#include <cstddef>
#include <string>
#include <vector>

namespace Pool {

// The POSIX path of a file about to be made (its folder resolved, its name
// as written); raises std::runtime_error "Invalid path ..." for a path
// that maps to none.
std::string posixOfNew(const std::string& windowsPath);
// The whole content of the file `windowsPath` (named `shown` in errors),
// when there is one: opened without waiting for a FIFO's writer and without
// following a link, and read only when it is a regular file of at most
// `largest` bytes; anything else raises std::runtime_error. False when
// there is no such file.
bool readWholeFile(const std::string& shown, const std::string& windowsPath, std::size_t largest, std::string& text);
// A plan or marker written whole or not at all, file and folder flushed.
void replaceDurably(const std::string& windowsPath, const std::string& text);
// The file `name` of `directory` (a folder path with its trailing
// backslash) removed, its folder flushed; raises std::runtime_error.
void removeDurably(const std::string& directory, const char* name);
// The names of the files matching `pattern`, in listing order; a directory
// ends the walk (`stopAtDirectory`) or is passed over. A listing that fails
// raises FileServicesError (see forEachMatch), never fewer names.
std::vector<std::string> filesMatching(const std::string& pattern, bool stopAtDirectory);

}  // namespace Pool
