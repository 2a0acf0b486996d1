#pragma once
// Directory helpers used across the system: creating every missing level
// of a path, and telling whether two directory names reach one directory.

#include <string>

// Creates each missing directory of `path` whose level ends in `separator`;
// a last level without a separator after it is not created. A UNC path
// starts below its share, which must exist. Returns false (and logs) when a
// level cannot be created; never throws. The process's current directory is
// neither used nor changed.
bool createFullDir(const char* path, char separator);

// Whether `a` and `b` name the same physical directory (a local path and a
// share that points at it, say): a test file made through `a` is looked for
// through `b`. False when either is not a directory. Throws
// std::runtime_error when the test file cannot be made.
bool samePhysicalPath(const char* a, const char* b);
bool samePhysicalPath(const std::string& a, const std::string& b);
