#pragma once
// Creating a directory and every missing level above it, for the disk
// device and for the storage code that writes files into new folders.
// Results: -1 failure, 0 an existing level was found, 1 every level below
// the root had to be created (both 0 and 1 are success).

#include "foundation/file_name.h"

// Creates the directory of `path` (its file part is dropped) with its
// missing parents. The context, length and flag are not used. With a Win32
// attribute header that marks a directory, `path` itself is made too and
// given the header's attributes (1, `outName` = path). Otherwise `outName`
// (may be null, 513 bytes) gets the directory when a header was given and
// levels were made.
// Every failure logs message 4341 of module 32 with the directory name.
int dsk_credir(void* context, const char* path, int length, const void* header, char* outName, int flag);

// Creates the directory part of `name` level by level, each in long-path
// form ("\\?\C:\..." or "\\?\UNC\server\share\...") after translation of
// logical names. A failure other than "already exists" logs the system's
// error (message 4101 of module 32).
int createDirectoryChain(VFileName name);
