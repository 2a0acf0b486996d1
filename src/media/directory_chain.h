#pragma once
// Creating a directory and every missing level above it, for the disk
// device and for the storage code that writes files into new folders.
// Results: -1 failure, 0 an existing level was found, 1 every level below
// the root had to be created (both 0 and 1 are success).

#include "foundation/file_name.h"
#include "storage_io/media_calls.h"

// Creates the directory part of `name` level by level, each in long-path
// form ("\\?\C:\..." or "\\?\UNC\server\share\...") after translation of
// logical names. A failure other than "already exists" logs the system's
// error (message 4101 of module 32).
int createDirectoryChain(VFileName name);
