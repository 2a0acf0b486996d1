#pragma once
// The read-file-cache table of the vault database, loaded for
// ReadFileCacheSettings. Declared here so that storage_io stays below the
// database layer, which defines it (database/file_cache_configuration.cpp);
// a failure to reach the database raises.

#include <vector>

#include "storage_io/read_file_cache_setting.h"

void loadFileCacheConfiguration(std::vector<ReadFileCacheSetting>& table);
