#pragma once
// Path texts and whole-file operations of the OS layer. The texts use the
// backslash as separator. The file operations take logical paths
// ("QO_LOGS:\*.tmp"), translate them with sys_trans and work through the
// file services, so they serve every kind of storage.

#include <functional>
#include <string>
#include <vector>

#include "platform/file_types.h"

class VFileName;

// Appends a backslash unless the text ends with one ("" becomes "\").
void AddTrailingSlash(std::string& text);
// Removes one trailing backslash, if any.
void RemoveTrailingSlash(std::string& text);

// Joins with exactly the backslash AddTrailingSlash leaves. The right side
// is taken as it stands: a name from outside that may hold ".." or a
// separator is checked by the caller (rebasePath does so itself).
std::string& operator/=(std::string& left, const char* right);
std::string& operator/=(std::string& left, const std::string& right);
std::string operator/(const std::string& left, const char* right);
std::string operator/(const std::string& left, const std::string& right);

// The text through its last backslash; empty without one.
std::string GetFileDir(const std::string& path);

// Splits at any of `separators`. Without `skipEmpty` "a,,b" gives a, "" and
// b; with it runs of separators count as one and leading ones are ignored.
// An empty text gives one empty token either way.
std::vector<std::string> tokenize(const std::string& text, const std::string& separators, bool skipEmpty);

// FILE_ATTRIBUTE_DIRECTORY is set.
bool IsDir(unsigned int attributes);

// Whether the device section of `name` is one of the special backup objects
// "$SYSST$", "$EXCH$", "$EXCHMAPI$", "$NDS$", "$BIN$" (case counts). When
// it is, `device` gets the device text and `objectPath` the object's path.
bool IsObject(VFileName& name, std::string* device = nullptr, std::string* objectPath = nullptr);

// Special objects are stored as files below a folder named by their first
// directory level, the stored path's device a directory level beneath it:
// "$BIN$:\\set\\C\\data\\*.dat" is held by "C:\\data\\*.dat". The storage
// pattern of an object pattern; empty without the two levels.
std::string objectStoragePattern(const std::string& pattern);
// A stored file found by that storage pattern, named as the object again:
// "$BIN$:\\set\\C\\data\\x.dat" for the pattern above and "C:\\data\\x.dat".
std::string objectNameOfMatch(const std::string& pattern, const std::string& found);

// Places `inner` below the first directory level of `base`: the inner
// device becomes a directory level there. An inner path with a "." or
// ".." component would leave that level and throws std::invalid_argument.
std::string rebasePath(const char* base, const char* inner);
// The inner path back from a rebasePath result; empty when the second
// level is ".".
std::string stripPathRoot(const char* path);

// Deletes the files and empty directories `path` matches (wildcards in its
// last component; directories are not descended into). 1 when something
// was deleted and nothing failed, 0 when nothing matched, -1 on failure
// (a listing that could not be read included).
int sys_delete(const char* path);

// Moves `oldName` to `newName`, replacing an existing file in one step: a
// failed move leaves both as they were. 1 on success (also for names that
// differ only in case, which is left alone), -1 on failure (logged).
int sys_rename(const char* newName, const char* oldName);

// With `recursive` 0: deletes the directory's files and then the directory
// (which fails while it holds subdirectories). Otherwise empties the whole
// tree below it and keeps the directory. 1 on success or for a directory
// that does not exist, 0 on failure, a directory that cannot be listed
// included.
int DeleteDir(const char* path, int recursive);

// Hands each entry that `pattern` (a Windows path whose last name may hold
// wildcards) matches, read at `level` through the file services, to `each`
// until it answers false; none where nothing matches or the path names no
// place. A listing that fails otherwise raises FileServicesError with its
// error, wherever it stops: a folder that cannot be looked at is never one
// without the files.
void forEachMatch(const std::string& pattern, FINDEX_INFO_LEVELS level,
                  const std::function<bool(const WIN32_FIND_DATAA&)>& each);
