#include "media/directory_chain.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/attribute_header.h"
#include "foundation/logical_names.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "storage_io/file_services.h"
#include "storage_io/qo_helpers.h"

namespace {

constexpr int kDiskModule = 32;
constexpr int kOsError = 4101;
constexpr int kCreateDirectoryError = 4341;

// "\\?\C:\a" for a drive path, "\\?\UNC\server\share\a" for a UNC one.
std::u16string longPathForm(const std::string& path) {
  std::string prefixed;
  if (path.compare(0, 4, "\\\\?\\") == 0) {
    prefixed = path;
  } else if (path.compare(0, 2, "\\\\") == 0) {
    prefixed = "\\\\?\\UNC" + path.substr(1);
  } else {
    prefixed = "\\\\?\\" + path;
  }
  // Paths are single-byte text; each byte becomes one UTF-16 unit as the
  // ANSI code page of the system does for its Latin-1 range.
  std::u16string wide;
  wide.reserve(prefixed.size());
  for (unsigned char c : prefixed) wide.push_back(static_cast<char16_t>(c));
  return wide;
}

// The out names of the device hold 513 bytes with the NUL.
void copyName(char* outName, const std::string& name) {
  const std::size_t length = std::min<std::size_t>(name.size(), 512);
  std::memcpy(outName, name.data(), length);
  outName[length] = '\0';
}

}  // namespace

int createDirectoryChain(VFileName name) {
  int length = 0;
  name.GetPart(NAM_CODE_DIRPART, &length);
  if (length <= 0) return 1;
  if (qo_PathExists(name.c_str())) return 0;

  VFileName parent(name);
  if (parent.SetPart(NAM_CODE_LASTDIR, "") < 1) return -1;
  const int parentResult = createDirectoryChain(parent);
  if (parentResult < 0) return parentResult;

  std::string text = name.GetPath();
  if (!text.empty() && text.back() == '\\') text.pop_back();
  std::string translated;
  sys_trans(translated, text);
  if (FileServices().__CreateDirectoryW(longPathForm(translated).c_str(), nullptr)) return parentResult;
  const DWORD error = GetLastError();
  if (error == 183) return 0;  // already exists: made meanwhile by another process
  log_sys(nullptr, kDiskModule, kOsError, error);
  return -1;
}

int dsk_credir(void*, const char* path, int, const void* header, char* outName, int) {
  const bool noPath = !path || !*path;
  if (noPath && (!outName || !*outName)) return 0;
  if (outName) *outName = '\0';

  const std::string whole = path ? path : "";
  VFileName directory(whole);
  int result = -1;
  if (directory.SetPart(NAM_CODE_FILEPART, "") >= 1) result = createDirectoryChain(directory);
  if (result < 0) result = -1;
  std::uint32_t attributes = 0;
  if (result >= 0 && header && hdr_win32_getattr(header, 6, &attributes, nullptr) != 1) result = -1;
  if (result >= 0 && header && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A restored folder: the path itself is the directory, with its attributes.
    std::string text = whole;
    if (!text.empty() && text.back() == '\\') text.pop_back();
    std::string translated;
    sys_trans(translated, text);
    FileServices services;
    const bool made = services.__CreateDirectoryW(longPathForm(translated).c_str(), nullptr) || GetLastError() == 183;
    if (made && services.__SetFileAttributes(translated.c_str(), attributes)) {
      if (outName) copyName(outName, whole);
      return 1;
    }
    log_sys(nullptr, kDiskModule, kOsError, GetLastError());
    result = -1;
  } else if (header && result > 0 && outName) {
    copyName(outName, directory.GetPath());
  }
  if (result == -1) log_show(nullptr, kDiskModule, kCreateDirectoryError, directory.GetPath());
  return result;
}
