#pragma once
// FileCommands: the everyday file work of host programs, the pool library
// and the format code (directories, copies, move clean-ups, listings), all
// through the file services. Directories made by createPath and files
// copied by copy / waitingCopy are recorded in the calling thread's
// FileTransaction (file_transaction.h).

#include <set>
#include <string>
#include <vector>

#include "foundation/file_name.h"

namespace FileCommands {

// Names ordered by their whole text, any letter case.
struct lesserVFileName {
  bool operator()(const VFileName& a, const VFileName& b) const;
};
typedef std::set<VFileName, lesserVFileName> VFileNameSet;

// Makes one directory (not its parents); an existing one is success and
// records nothing.
bool createPath(std::string path);
// Copies; with `overwrite` 0 an existing destination fails the copy.
bool copy(std::string source, std::string destination, int overwrite);
// Copies with logical names translated and the retry rules applied; a
// failure is logged with the system's text.
bool waitingCopy(const char* source, const char* destination, bool overwrite);
// A missing file counts as deleted. Names with "*" or "?" are refused.
bool deleteFile(std::string path);
bool deleteDirectory(std::string path);
// True when the directory is gone or was not empty (or not there); false
// where it could not be removed or looked into.
bool deleteDirectoryIfEmpty(std::string path);
// Removes the empty directories below `path` (and `path` itself with
// `removeTop`); true when nothing but empty directories was found.
bool deleteEmptyDirectoryTree(std::string path, bool removeTop);
// After a move: deletes the files, gathers their directories, then removes
// the empty directory trees; both sets end empty. Never raises.
void deleteMovedSourceFiles(VFileNameSet& files, VFileNameSet& directories);
void deleteMovedSourceDirs(VFileNameSet& directories);
// Whether the destination already holds the source's content: false when
// it is missing; true when it is equal (or exists, with `skipCompare`);
// raises std::runtime_error when it differs. `offset` does not matter.
bool checkDestinationFile(const char* source, const char* destination, unsigned offset, bool skipCompare);
// Copies the source into the destination directory (made first by
// copyFileBase) unless an equal file is there; the destination file's
// name. A destination that is the source's own directory is refused.
VFileName copyFileBase(VFileName source, VFileName destinationDirectory, unsigned unused, bool skipCompare);
VFileName copyFileToGroupBase(VFileName& source, VFileName destinationDirectory, unsigned unused, bool skipCompare);
// Appends one backslash unless the text ends with one; empty text raises.
void addSlash(std::string& path);
void addSlash(VFileName& path);
// Appends the names (not paths) of the entries matching directory\mask,
// directories included; always true. A listing that fails raises
// FileServicesError (see forEachMatch).
bool getRemoteFileList(std::string directory, std::string mask, std::vector<std::string>& names);
// The same for each mask of a ";"-separated list.
void getMultiMaskRemoteFileList(const std::string& directory, const std::string& masks,
                                std::vector<std::string>& names);
// Listings through the disk device of directory + mask: the file parts of
// every match (nothing when no device); the full names of the matches that
// are not directories (no device raises std::runtime_error).
bool getFileList(std::string directory, std::string mask, std::vector<std::string>& names);
bool getFileList(std::string directory, std::string mask, std::vector<VFileName>& names);

}  // namespace FileCommands
