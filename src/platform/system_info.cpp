/*
 * Answers what the machine is called and what it runs, from gethostname, uname and
 * /etc/os-release. GetComputerNameA reshapes the host name to the Windows form and follows the
 * Windows size protocol, while os_version fills a record. Both return false with the last error
 * set on failure. They share no state and read the system afresh on each call.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/last_error.h"

BOOL GetComputerNameA(char* buffer, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  // One byte is held back so the zero fill still ends a name that gethostname cuts.
  if (::gethostname(host, sizeof(host) - 1) != 0) {
    platform::set_last_error_from_errno(errno);
    return FALSE;
  }
  // NetBIOS names are the first label of the host name, upper case, cut.
  std::string name;
  for (const char* p = host; *p && *p != '.' && name.size() < MAX_COMPUTERNAME_LENGTH; ++p) {
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  // A null buffer works as a size query: "db01.lan" gives DB01, so *size becomes 5 here but 4 on
  // success.
  if (!buffer || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

namespace platform {

namespace {

std::string pretty_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  const std::string key = "PRETTY_NAME=";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    // The length test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::string();
}

}  // namespace

bool os_version(OsVersion& out) {
  struct utsname names;
  if (::uname(&names) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  out.system = names.sysname;
  out.release = names.release;
  out.machine = names.machine;
  // sscanf leaves unmatched fields alone, so a release without numbers gives 0.0.
  out.major = out.minor = 0;
  std::sscanf(names.release, "%u.%u", &out.major, &out.minor);
  out.distribution = pretty_name();
  return true;
}

}  // namespace platform
