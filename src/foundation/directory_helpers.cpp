/*
 * Creates directory levels from the top down, and tests two directory names for identity by means
 * of a probe file. The creating side finds where to start, extends the path one separator at a
 * time and reports trouble by exception; the public function turns that into a log line and false.
 * The comparing side lets its exception reach the caller.
 */
#include "foundation/directory_helpers.h"

#include <exception>
#include <random>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/handle_table.h"
#include "platform/path_map.h"

namespace {

constexpr int kModule = 1;
constexpr int kError = 4099;
constexpr int kTrace = 16386;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDirectory(const std::string& path) { return PathIsDirectoryA(path.c_str()) != FALSE; }

// Where the walk starts: after "\\server\share" and its separator for a
// UNC path, else at the start.
std::size_t walkStart(const std::string& path, char separator) {
  platform::WindowsPath parsed;
  if (path.size() < 2 || !isSeparator(path[0]) || !isSeparator(path[1]) ||
      !platform::parse_windows_path(path, parsed) || parsed.kind != platform::WindowsPath::Kind::Unc) {
    return 0;
  }
  // Two leading separators, the server, one separator and the share: for \\srv\share\p that is 2 +
  // 3 + 1 + 5 = 11 characters.
  const std::string share = path.substr(0, 2 + parsed.server.size() + 1 + parsed.share.size());
  log_show(kModule, kTrace, "createFullDir(): UNC share name: %s", share.c_str());
  if (!isDirectory(share)) throw std::runtime_error("createFullDir(): failed to change directory to: " + share);
  // With nothing after the share the walk starts at the end, finds no separator and creates
  // nothing.
  if (path.size() <= share.size()) return path.size();
  return path[share.size()] == separator ? share.size() + 1 : share.size();
}

void createLevels(const std::string& path, char separator) {
  std::size_t level = walkStart(path, separator);
  for (std::size_t end = path.find(separator, level); end != std::string::npos;
       level = end + 1, end = path.find(separator, level)) {
    const std::string upToLevel = path.substr(0, end + 1);
    if (isDirectory(upToLevel)) continue;
    const std::string name = path.substr(level, end + 1 - level);
    log_show(kModule, kTrace, "createFullDir(): mkdir: %s", name.c_str());
    // Another process may have made it meanwhile: that is success too.
    if (!CreateDirectoryA(upToLevel.c_str(), nullptr) && !isDirectory(upToLevel)) {
      throw std::runtime_error(
          VaultUtilities::formatMessage("createFullDir(): failed to create directory: %s", name.c_str()));
    }
  }
}

std::string withoutTrailingSeparator(std::string name) {
  const bool root = name.size() == 1 || (name.size() == 3 && name[1] == ':');
  if (!root && !name.empty() && isSeparator(name.back())) name.pop_back();
  return name;
}

std::string freshGuidText() {
  std::random_device random;
  const unsigned a = random(), b = random(), c = random(), d = random();
  // Four 32-bit draws fill the 8-4-4-4-12 digit layout; b and c are each split into two 16-bit
  // halves.
  return VaultUtilities::formatMessage("%08X-%04X-%04X-%04X-%04X%08X", a, b >> 16, b & 0xFFFF, c >> 16, c & 0xFFFF, d);
}

}  // namespace

bool createFullDir(const char* path, char separator) {
  try {
    if (!path) throw std::runtime_error("createFullDir(): failed to duplicate input string: not enough memory");
    log_show(kModule, kTrace, "createFullDir(): creating: %s", path);
    createLevels(path, separator);
    return true;
  } catch (const std::exception& e) {
    log_show(kModule, kError, "%s", e.what());
  } catch (...) {
    log_show(kModule, kError, "createFullDir(): Unhandled exception caught!");
  }
  return false;
}

bool samePhysicalPath(const std::string& a, const std::string& b) {
  const std::string first = withoutTrailingSeparator(a);
  const std::string second = withoutTrailingSeparator(b);
  // Checked before the probe is made, so a name that is not a directory gives false rather than an
  // exception.
  if (!isDirectory(first) || !isDirectory(second)) return false;
  const std::string guid = freshGuidText();
  const std::string probe = first + "\\" + guid;
  HANDLE file = CreateFileA(probe.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error(VaultUtilities::formatMessage(
        "Could not determine if '%s' and '%s' represent the same path: could not create test file", a.c_str(),
        b.c_str()));
  }
  CloseHandle(file);
  // The lookup must come before the delete: finding the fresh name through the other path is the
  // proof of identity.
  const bool same = GetFileAttributesA((second + "\\" + guid).c_str()) != INVALID_FILE_ATTRIBUTES;
  DeleteFileA(probe.c_str());
  return same;
}

bool samePhysicalPath(const char* a, const char* b) {
  return samePhysicalPath(std::string(a ? a : ""), std::string(b ? b : ""));
}
