#pragma once
// What the machine calls itself and which system it runs: the computer name
// as Windows would give it (the host name's first label, upper case, at most
// 15 characters) and the kernel and distribution from uname and os-release.

#include <string>

#include "platform/win_types.h"

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// On entry *size is the buffer's size; on success the name's length. A
// buffer too small gives ERROR_BUFFER_OVERFLOW with the size needed
// (terminator included) in *size.
BOOL GetComputerNameA(char* buffer, DWORD* size);

namespace platform {

struct OsVersion {
  unsigned major = 0;  // kernel release, "6.1.0-18-amd64" -> 6, 1
  unsigned minor = 0;
  std::string system;        // "Linux"
  std::string release;       // "6.1.0-18-amd64"
  std::string machine;       // "x86_64"
  std::string distribution;  // PRETTY_NAME of /etc/os-release; empty when absent
};

// False with the last error set when uname fails.
bool os_version(OsVersion& out);

}  // namespace platform
