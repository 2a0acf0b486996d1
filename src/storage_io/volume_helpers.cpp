#include "storage_io/volume_helpers.h"

#include <string>

#include "storage_io/file_services.h"

bool qo_FileExists(void*, const char* path) {
  if (!path) return false;
  std::string copy(path);
  if (!copy.empty() && copy.back() == '\\') copy.pop_back();
  return FileServices().__PathFileExists(copy.c_str()) == 1;
}
