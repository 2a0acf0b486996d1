/*
 * Implements small system services over the platform layer: names and version, ending a process,
 * error texts, text conversion and the replication trigger. Output to caller buffers goes through
 * one bounded copy, and both error text functions share one lookup that tries a message library
 * before the system. The conversions raise an error whose own text comes from that same lookup. No
 * state is kept between calls.
 */
#include "foundation/os_services.h"

#include <cstdio>
#include <cstring>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/nt_security_info.h"
#include "platform/file_system.h"
#include "platform/file_types.h"
#include "platform/last_error.h"
#include "platform/library_loader.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"
#include "platform/system_info.h"
#include "platform/win_time.h"

const char* const REPLICATE_NOW_EVENT_NAME = "Global\\ReplicateNow-CCEFB538-2076-48fc-AA39-7684E7F2E8D6";
const char* const MESSAGE_TEXT_EXPORT = "vault_message_text";

namespace {

constexpr int kModule = 1;
constexpr int kReplicationModule = 60;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kTrace = 16385;

// Seven waits of 700 ms give a process about 4.9 seconds to end before the call reports failure.
constexpr int kKillChecks = 7;
constexpr DWORD kKillCheckInterval = 700;
// Both conversions fill a buffer of 256 units, terminator included.
constexpr std::size_t kConversionUnits = 256;

// Copies at most size - 1 characters and always terminates.
void boundedCopy(char* buffer, int size, const char* text) {
  // A null buffer or a size below 1 leaves nothing written, not even a terminator. The text itself
  // must not be null, since its length is taken next.
  if (!buffer || size <= 0) return;
  std::size_t n = std::strlen(text);
  if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// The code's text from a message library, else from the system; null when neither has it.
const char* errorText(DWORD code, HMODULE module) {
  if (module) {
    typedef const char* (*TextFunction)(DWORD);
    if (auto lookup = reinterpret_cast<TextFunction>(platform::get_proc_address(module, MESSAGE_TEXT_EXPORT))) {
      const char* text = lookup(code);
      // An empty text counts as not found, so the system's text is used instead. The pointer may
      // belong to the library, so the caller must finish with it before freeing the module.
      if (text && *text) return text;
    }
  }
  return platform::win_error_text(code);
}

std::string unknownCode(unsigned code) { return VaultUtilities::formatMessage("unknown error code 0x%X", code); }

int endAndCheck(HANDLE handle) {
  // A refused request returns at once, without waiting: the handle may be of the wrong kind or the
  // process already ended.
  if (!TerminateProcess(handle, SYS_KILLED_EXIT_CODE)) return -1;
  for (int check = 0; check < kKillChecks; ++check) {
    DWORD code = 0;
    // The exit code is read before the wait, so a process that is already gone costs no delay. One
    // that ends during the seventh wait is still reported as -1, because no check follows that
    // wait.
    if (GetExitCodeProcess(handle, &code) && code != STILL_ACTIVE) return 1;
    // Woken as soon as it ends; objects that cannot be waited for sleep the interval.
    if (WaitForSingleObject(handle, kKillCheckInterval) == WAIT_FAILED) sys_msgsleep(kKillCheckInterval);
  }
  return -1;
}

[[noreturn]] void conversionFailed(DWORD code) {
  throw VaultUtilities::Error(
      kModule, kError, "Failed to convert local group's user name into multibyte string format, error code %d (%s)",
      static_cast<int>(code), GetSysError(code, "").c_str());
}

// One code point from UTF-8 at `p`; a malformed sequence gives U+FFFD for its first byte.
char32_t nextCodePoint(const unsigned char*& p) {
  const unsigned char lead = *p++;
  if (lead < 0x80) return lead;
  // Gives the number of continuation bytes. Stray continuation bytes (0x80 to 0xBF) and 0xC0 and
  // 0xC1, which could only start overlong forms, get -1.
  int extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
  // Needed because a lead of 0xF5 or more fails the first test above and would then pass the one
  // for 0xE0, giving 2.
  if (lead >= 0xF5) extra = -1;
  if (extra < 0) return 0xFFFD;
  // Keeps the payload bits of the lead: the mask is 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes.
  char32_t c = lead & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    // The terminator fails this test too, so a sequence cut short at the end of the text is never
    // read past it. p still stands just after the lead, so the following bytes are decoded afresh.
    if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (p[i] & 0x3F);
  }
  static const char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, values past Unicode's end and surrogates. E0 80 80, for example,
  // decodes to 0, below the 0x800 that three bytes must reach.
  if (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  p += extra;
  return c;
}

}  // namespace

int sys_getnodename(char* buffer, int size) {
  char name[80];
  DWORD length = sizeof(name);
  boundedCopy(buffer, size, GetComputerNameA(name, &length) ? name : "");
  return 1;
}

int sys_getdomainname(char* buffer, int size) {
  // The key the earliest platforms keep it under; every platform that is
  // not a listed Windows version reads it there too.
  const bool tcpip = GetWindowsPlatform() <= OS_NT4;
  const char* keyName = tcpip ? "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"
                              : "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
  const char* valueName = tcpip ? "Domain" : "DefaultDomainName";
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE, &key);
  std::string value;
  if (rc == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD bytes = 0;
    // The first query asks for type and size only, so the buffer can be sized for the second.
    rc = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &bytes);
    if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_INVALID_DATA;
    if (rc == ERROR_SUCCESS) {
      std::string data(bytes, '\0');
      rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &bytes);
      // Stored registry text may or may not include its terminator; going through c_str() cuts at
      // the first NUL either way.
      value = data.c_str();
    }
    RegCloseKey(key);
  }
  // A missing key or value is a normal answer: the buffer gets an empty text and the result is 1.
  // After other errors the buffer is left as it was.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return 0;
  boundedCopy(buffer, size, value.c_str());
  return 1;
}

int sys_setname(const char*) { return 1; }

int sys_getosmajor(unsigned short* major) {
  platform::OsVersion version;
  if (major) *major = platform::os_version(version) ? static_cast<unsigned short>(version.major) : 0;
  return 1;
}

int sys_getosminor(unsigned short* minor) {
  platform::OsVersion version;
  if (minor) *minor = platform::os_version(version) ? static_cast<unsigned short>(version.minor) : 0;
  return 1;
}

int sys_getosversion(std::string& text) {
  platform::OsVersion version;
  // Without version data the text stays as the caller passed it, and the result is still 1.
  if (!platform::os_version(version)) return 1;
  if (!version.distribution.empty()) text += version.distribution + " ";
  text += "(" + version.system + " " + version.release + ")";
  // A machine outside both tests gets no bitness. The second accepts names such as i386 and i686:
  // four characters, an i first and 86 last.
  const std::string& machine = version.machine;
  if (machine == "x86_64" || machine == "aarch64" || machine == "ppc64le" || machine == "s390x" ||
      machine == "riscv64") {
    text += ", 64-bit";
  } else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) {
    text += ", 32-bit";
  }
  return 1;
}

int sys_KillProcess(HANDLE process) { return endAndCheck(process); }

int sys_KillThread(HANDLE thread) { return endAndCheck(thread); }

bool sys_msgsleep(DWORD milliseconds) {
  Sleep(milliseconds);
  return true;
}

int sys_formatmessage(int code, char* buffer, int size, HMODULE module) {
  if (const char* text = errorText(static_cast<DWORD>(code), module)) {
    boundedCopy(buffer, size, text);
    // This is the length actually stored, so a text cut to fit returns the shorter length. With no
    // usable buffer it is 0 even though a text was found.
    return buffer && size > 0 ? static_cast<int>(std::strlen(buffer)) : 0;
  }
  boundedCopy(buffer, size, unknownCode(static_cast<unsigned>(code)).c_str());
  return 0;
}

std::string GetSysError(unsigned int code, const char* library) {
  HMODULE module = library && *library ? platform::load_library(std::string(), library) : nullptr;
  const char* found = errorText(code, module);
  std::string text;
  if (!found) {
    text = unknownCode(code);
  } else {
    // Joins lines: CR becomes a space and LF is dropped, so "One.\r\nTwo" reads "One. Two".
    for (const char* p = found; *p; ++p) {
      if (*p == '\r') {
        text += ' ';
      } else if (*p != '\n') {
        text += *p;
      }
    }
    // The space has to go first: "denied.\r\n" has become "denied. ", and the full stop is last
    // only once the space is gone.
    if (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // Released only now because found may point into the library's memory; text holds a copy.
  if (module) platform::free_library(module);
  return text;
}

std::string wideCharToString(const wchar_t* text) {
  if (!text) conversionFailed(ERROR_INVALID_PARAMETER);
  std::string out;
  for (const wchar_t* p = text; *p; ++p) {
    platform::append_utf8(out, static_cast<std::uint32_t>(*p));
    // Tested after each append, in bytes: 255 pass and the 256th raises the error, leaving room
    // for a terminator in 256.
    if (out.size() >= kConversionUnits) conversionFailed(ERROR_INSUFFICIENT_BUFFER);
  }
  return out;
}

std::wstring multiByteToWideString(const char* text) {
  if (!text) conversionFailed(ERROR_INVALID_PARAMETER);
  std::wstring out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    out += static_cast<wchar_t>(nextCodePoint(p));
    // The limit counts wide characters here, not the bytes read.
    if (out.size() >= kConversionUnits) conversionFailed(ERROR_INSUFFICIENT_BUFFER);
  }
  return out;
}

void signalReplicateNow() {
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, GENERIC_ALL);
  HANDLE event = CreateEventA(security.GetSecurityAttributes(), FALSE, FALSE, REPLICATE_NOW_EVENT_NAME);
  // Read straight after the creation, before another call can replace it. It is what separates
  // opening an existing event from creating a new one, since both return a handle.
  const DWORD error = GetLastError();
  // An event that already existed means another holder, taken to be the service. A newly created
  // one has nobody waiting, so it is closed again below without being signaled.
  if (event && error == ERROR_ALREADY_EXISTS) {
    SetEvent(event);
    log_show(kReplicationModule, kTrace, "Replication trigger event was signaled");
  } else if (!event) {
    log_show(kReplicationModule, kWarning, "Failed to create the replication trigger event (error code: %d",
             static_cast<int>(error));
  } else {
    log_show(kReplicationModule, kWarning,
             "Replication Service is not running - replication events will not be executed.");
  }
  if (event) CloseHandle(event);
}
