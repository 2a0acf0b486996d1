#include "foundation/logical_names.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/checked_cast.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/settings.h"
#include "platform/registry.h"

namespace {

const char kLogicalsKey[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals";
const char kExecutive[] = "Executive";
const char kVersionSetting[] = "ViRadoruVersion";
const char kDefaultVersion[] = "6.00.4045";
const char kTooLong[] = "Can't translate path, it is too long: ";
const char kUnrooted[] = "Can't translate path, its logical name does not stand for a rooted directory: ";

const int kFoundationModule = 1;
const int kConfigModule = 43;
const unsigned kMessageError = 4099;
const unsigned kMessageOsError = 4101;
const int kMessageOpenFailed = 4320;

// Translations of one path, nested names included; a cycle ends here.
const int kMaxNesting = 16;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A logical name is one value of the Logicals key: a name with a separator
// would address another key through the settings store.
bool validName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || isSeparator(static_cast<char>(c))) return false;
  }
  return true;
}

// The first component at `pos` (after separators); `pos` moves past it.
std::string nextComponent(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && isSeparator(text[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && !isSeparator(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

// True when the ".." components of `text` climb above where it starts. Names
// lose trailing dots and blanks as Windows drops them ("..." stays put).
bool climbsAbove(const std::string& text) {
  long depth = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::string part = nextComponent(text, pos);
    if (part == "..") {
      if (--depth < 0) return true;
      continue;
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (!part.empty()) ++depth;
  }
  return false;
}

// What follows the root of a logical's directory ("C:", "\\server\share",
// "\\?\C:", "\\?\UNC\server\share", "QO_B:", "cloud:"); false for a directory
// without a root, which would resolve against the current directory.
bool afterRoot(const std::string& dir, std::string& tail) {
  std::size_t pos = 0;
  if (dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1])) {
    if (dir.compare(0, 4, "\\\\?\\") == 0) {
      if (dir.size() >= 8 && strncasecmp(dir.c_str() + 4, "UNC\\", 4) == 0) {
        pos = 8;
      } else {
        const std::size_t colon = dir.find(':', 4);
        if (colon == std::string::npos) return false;
        tail = dir.substr(colon + 1);
        return true;
      }
    } else {
      pos = 2;
    }
    if (nextComponent(dir, pos).empty() || nextComponent(dir, pos).empty()) return false;
    tail = dir.substr(pos);
    return true;
  }
  const std::size_t colon = dir.find(':');
  if (colon == std::string::npos || !validName(dir.substr(0, colon))) return false;
  tail = dir.substr(colon + 1);
  return true;
}

// Refuses a logical name that does not stand for a rooted directory. The
// rest keeps its Windows meaning: callers write "QO_PROG:\..\Admin" on
// purpose; helpers that join outside names check containment themselves.
void checkRooted(const std::string& input, const std::string& dir) {
  std::string tail;
  if (!afterRoot(dir, tail) || climbsAbove(tail)) throw std::runtime_error(kUnrooted + input);
}

int majorVersion() {
  std::string version;
  sys_getconfigstr(kVersionSetting, version, kDefaultVersion);
  const long major = std::strtol(version.c_str(), nullptr, 10);  // atoi's reading, without its overflow
  return major > 1000 ? 1000 : (major < 0 ? 0 : static_cast<int>(major));
}

int getvarV5(const std::string& name, std::string& value) {
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  sys_getconfigstr((std::string(kLogicalsKey) + "\\" + upper).c_str(), value, "");
  value.resize(std::strlen(value.c_str()));
  return CHECKED_CAST(int, value.size());
}

// Field `index` of an "Executive" entry "NAME=field[,field...]" for `name`:
// 1 found, 0 not this entry, -1 this entry but no such field.
int entryField(const std::string& entry, const std::string& name, int index, std::string& field) {
  std::size_t pos = entry.find_first_not_of(" \t");
  if (pos == std::string::npos) return 0;
  const std::size_t nameEnd = entry.find_first_of(" \t=", pos);
  const std::string entryName = entry.substr(pos, nameEnd == std::string::npos ? std::string::npos : nameEnd - pos);
  if (strcasecmp(entryName.c_str(), name.c_str()) != 0) return 0;
  pos = entry.find('=', pos);
  if (pos == std::string::npos) return -1;
  ++pos;
  for (int i = 0; i < index; ++i) {
    pos = entry.find(',', pos);
    if (pos == std::string::npos) return -1;
    ++pos;
  }
  const std::size_t end = entry.find_first_of(",\t", pos);
  field = entry.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  return 1;
}

int getvarV4(const std::string& name, std::string& value, int index) {
  value.clear();
  std::uint32_t type = 0;
  unsigned char* raw = nullptr;
  const int size = _ReadRegVal(kLogicalsKey, kExecutive, &type, raw);
  std::unique_ptr<unsigned char[]> data(raw);
  if (size <= 0) return size < 0 ? -1 : 0;
  if (type != REG_MULTI_SZ) {
    log_show(nullptr, kConfigModule, kMessageOpenFailed, std::string(kLogicalsKey) + "\\" + kExecutive);
    return -1;
  }
  // Walk the strings up to the empty one, never past the data read.
  const char* text = reinterpret_cast<const char*>(data.get());
  for (std::size_t pos = 0; pos < static_cast<std::size_t>(size) && text[pos] != '\0';) {
    const std::size_t length = strnlen(text + pos, static_cast<std::size_t>(size) - pos);
    const int found = entryField(std::string(text + pos, length), name, index, value);
    if (found < 0) break;
    if (found > 0) return CHECKED_CAST(int, value.size());
    pos += length + 1;
  }
  value.clear();
  return 0;
}

// The directory `name` stands for: its length, 0 when undefined, -1 when the store can't be read.
int lookup(const std::string& name, std::string& dir) {
  dir.clear();
  if (!validName(name)) return 0;
  return majorVersion() >= 5 ? getvarV5(name, dir) : getvarV4(name, dir, 0);
}

// Copies a looked-up text into a caller's MAX_PATH buffer.
int toBuffer(int result, const std::string& text, char* value) {
  if (result > 0 && text.size() >= MAX_PATH) result = -1;
  std::memcpy(value, text.c_str(), result > 0 ? text.size() + 1 : 1);
  if (result <= 0) value[0] = '\0';
  return result;
}

void logError(const VaultUtilities::Error& error) { error.logShow(nullptr); }

}  // namespace

unsigned int sys_trans(std::string& output, const std::string& input) {
  const std::string path = input;  // the output may be the input
  output = path;
  const std::size_t colon = path.find(':');
  if (colon == std::string::npos) return 0;
  std::string dir;
  if (lookup(path.substr(0, colon), dir) <= 0) return 0;
  const std::string rest = path.substr(colon + 1);
  checkRooted(path, dir);
  if (dir.back() == '\\') dir.pop_back();
  output = (!rest.empty() && rest[0] == '\\') ? dir + rest : dir + "\\" + rest;
  return CHECKED_CAST(unsigned int, output.size());
}

unsigned int sys_trans(char* output, const char* input) {
  const std::string path = input ? input : "";
  if (path.size() >= MAX_PATH) throw std::runtime_error(kTooLong + path);
  std::string buffer = path;
  for (int nesting = 0;; ++nesting) {
    const std::size_t colon = buffer.find(':');
    if (colon == std::string::npos) break;
    std::string dir;
    if (lookup(buffer.substr(0, colon), dir) <= 0) break;
    if (nesting == kMaxNesting) throw std::runtime_error(kTooLong + path);
    const std::string rest = buffer.substr(colon + 1);
    checkRooted(path, dir);
    if (dir.back() == '\\' && !rest.empty() && rest[0] == '\\') dir.pop_back();
    buffer = dir + rest;
    if (buffer.size() >= MAX_PATH) throw std::runtime_error(kTooLong + path);
  }
  std::memcpy(output, buffer.c_str(), buffer.size() + 1);
  return CHECKED_CAST(unsigned int, buffer.size());
}

int mis_trans(std::string& output, const std::string& input) { return CHECKED_CAST(int, sys_trans(output, input)); }

int sys_getvar_v5(const char* name, char* value, int) {
  std::string text;
  return toBuffer(validName(name ? name : "") ? getvarV5(name, text) : 0, text, value);
}

int sys_getvar_v4(const char* name, char* value, int index) {
  std::string text;
  return toBuffer(index >= 0 ? getvarV4(name ? name : "", text, index) : 0, text, value);
}

std::string readLogicals() {
  std::string lines;
  HKEY key = nullptr;
  try {
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLogicalsKey, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
      key = nullptr;
      logError(
          VaultUtilities::Error(kFoundationModule, kMessageError, std::string("Failed to open logical registry key.")));
      return lines;
    }
    std::vector<char> name(MAX_PATH);
    std::vector<BYTE> data(MAX_PATH);
    for (DWORD index = 0;;) {
      DWORD nameLength = static_cast<DWORD>(name.size());
      DWORD dataLength = static_cast<DWORD>(data.size());
      DWORD type = 0;
      const LONG result = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
      if (result == ERROR_NO_MORE_ITEMS) break;
      if (result == ERROR_MORE_DATA) {
        // Grow what is too small to what the store reports, and read the same value again.
        const bool grows = nameLength > name.size() || dataLength > data.size();
        if (!grows) throw VaultUtilities::Error(kFoundationModule, kMessageOsError, static_cast<unsigned>(result));
        if (nameLength > name.size()) name.resize(nameLength);
        if (dataLength > data.size()) data.resize(dataLength);
        continue;
      }
      if (result != ERROR_SUCCESS)
        throw VaultUtilities::Error(kFoundationModule, kMessageOsError, static_cast<unsigned>(result));
      if (type == REG_SZ && strcasecmp(name.data(), kExecutive) != 0) {
        const char* text = reinterpret_cast<const char*>(data.data());
        lines += std::string(name.data()) + "=" + std::string(text, strnlen(text, dataLength)) + "\n";
      }
      ++index;
    }
  } catch (const VaultUtilities::Error& error) {
    logError(error);
  } catch (const std::exception&) {
    logError(VaultUtilities::Error(kFoundationModule, kMessageError,
                                   std::string("Internal error. Failed to read logicals.")));
  }
  if (key) RegCloseKey(key);
  return lines;
}
