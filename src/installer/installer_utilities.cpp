/*
 * Implements installer helpers behind a C interface: version texts, drive choice, the "Vault"
 * machine variable, the work-space move, line-end conversion and diagnostic logs. Most exports
 * empty the shared error list g_DLLErrors, do the work in a file-local helper or a lambda, and
 * answer with an int, catching exceptions so that the caller sees a code. Registry access goes
 * through Key, which adds the view held in Wow64Mode::currentMode, so InitInstallType has to run
 * before the exports that should see the 64-bit view. Files are rewritten as a whole replacement,
 * not edited in place.
 */
#include "installer/installer_utilities.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "config/config_file_io.h"
#include "config/registry.h"
#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "foundation/printable_text.h"
#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "installer/export_frame.h"
#include "installer/loggable.h"
#include "installer/process_runner.h"
#include "installer/product_version.h"
#include "installer/unexpected_error.h"
#include "platform/atomic_file.h"
#include "platform/case_blind.h"
#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/find_files.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/process.h"
#include "platform/process_facts.h"
#include "platform/volume_api.h"
#include "storage_io/file_services_error.h"

namespace Corvell {

// Shared by the whole process. Key reads it at each open, so a change by InitInstallType reaches
// later opens and leaves handles already open as they are.
REGSAM Wow64Mode::currentMode = KEY_WOW64_32KEY;
const char* const kVaultConfigKey = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";
const char* const kMachineEnvironmentSetting = "MachineEnvironmentFile";

namespace {

// The exports cast this to int, so callers see the negative number -2147024809.
constexpr std::uint32_t kInvalidArgument = 0x80070057u;
// Counts the terminating zero, so the longest text that copyToPathBuffer accepts has 259
// characters.
constexpr std::size_t kPathBuffer = 260;
const char kEnvironmentKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char kSessionManagerKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char kAdminSystemKey[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Admin\\System";

// An open registry key, closed when it goes.
class Key {
 public:
  // The test for null lets an object whose open failed go out of scope without a close.
  ~Key() {
    if (handle_) RegCloseKey(handle_);
  }
  // The view flag is added here, so callers pass plain rights such as KEY_READ. Use an object for
  // one successful open: handle_ is simply overwritten by the next.
  LONG open(HKEY root, const char* path, REGSAM access) {
    return RegOpenKeyExA(root, path, 0, access | Wow64Mode::currentMode, &handle_);
  }
  // Opens the key, made when missing (keys Windows always has).
  LONG create(HKEY root, const char* path, REGSAM access) {
    // A key that already exists is opened with its values kept, so this also serves as an open for
    // writing.
    return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access | Wow64Mode::currentMode, nullptr,
                           &handle_, nullptr);
  }
  // The object keeps ownership; the handle is good for as long as the Key lives and must not be
  // closed by the caller.
  HKEY get() const { return handle_; }

 private:
  HKEY handle_ = nullptr;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Lets callers append a file name directly: "C:\Admin" becomes "C:\Admin\", and a path that
// already ends so is unchanged. An empty path becomes a lone backslash.
std::string withFinalBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

// Cuts after the last separator of either kind, so "c:\ADMIN\a.vmw" and "/usr/bin/a.vmw" both give
// "a.vmw". A path ending in a separator gives an empty name.
std::string fileNamePart(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The work-space folder, made when missing: 0 or the system error.
DWORD workSpaceFolder(std::string& folder) {
  char documents[MAX_PATH + 1] = {};
  if (SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, 0, documents) != S_OK) return GetLastError();
  // The path is set before the folder is known to exist, so callers use it after a result of 0
  // only.
  folder = withFinalBackslash(documents) + "Tarnex Tallowmir\\";
  if (!PathIsDirectoryA(folder.c_str())) {
    const int error = SHCreateDirectoryExA(nullptr, folder.c_str(), nullptr);
    // Another process may create the folder between the test above and this call; finding it there
    // is as good as having made it.
    if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) {
      logger().printMessage("failed to create directory %s. Error Code: %d", folder.c_str(), error);
      return static_cast<DWORD>(error);
    }
  }
  return 0;
}

// Keeps the text before the second dot and drops the first dot: "7.01.6124" gives "701" and
// "v6.21.3" gives "v621". Text without dots comes back whole, and the result is never longer than
// the input.
std::string shortVersion(const std::string& version) {
  std::string out;
  int dots = 0;
  for (char c : version) {
    // The counter moves on dots alone. The first dot raises it to 1 and is dropped by the next
    // line; the second ends the loop.
    if (c == '.' && ++dots == 2) break;
    if (c != '.') out += c;
  }
  return out;
}

// The machine environment file with its "Vault" line set to `value`, other lines kept.
std::string withVaultLine(const std::string& text, const std::string& value) {
  // Quoted: pam_env takes a line ending in a backslash ("C:\Vault\") as
  // continued on the next one; it strips the quotes.
  const std::string vaultLine = "Vault=\"" + value + "\"";
  // getline removes each line end and the loop adds it back, so a last line without one gains it
  // and the line appended at the end starts on its own line.
  std::istringstream in(text);
  std::string out;
  bool set = false;
  for (std::string line; std::getline(in, line);) {
    // Blanks and "export " are skipped for the comparison alone. A line that does not match is
    // written back with both, while a matching one is replaced whole.
    std::size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    std::string head = line.substr(start);
    if (head.compare(0, 7, "export ") == 0) head = head.substr(7);
    // The "=" is part of the comparison, so a longer name such as "VaultPath=" does not match.
    // Lines shorter than six characters are compared at their own length and fail.
    if (head.compare(0, 6, "Vault=") == 0) {
      if (set) continue;  // one line only
      line = vaultLine;
      set = true;
    }
    out += line + '\n';
  }
  // Covers an empty text too: a file that does not exist yet ends up holding this one line.
  if (!set) out += vaultLine + '\n';
  return out;
}

// Reads the file in blocks, converts each in memory and writes it to a Replacement, which takes
// the file's place at commit. A failure before that leaves the original as it was. System errors
// leave as unexpected_error, whose code ConvertLineEndings returns.
int convertLineEndings(const std::string& file) {
  HANDLE input = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (input == INVALID_HANDLE_VALUE) throw unexpected_error("Unable to open the input file", GetLastError());
  // Shared for delete: another converter may replace the file meanwhile; this
  // one reads the content it opened and closes it before its own rename.
  struct Closer {
    HANDLE handle;
    // May be called twice: the handle is marked invalid after the first close, so the destructor
    // does nothing after the explicit close ahead of the commit.
    void close() {
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
      handle = INVALID_HANDLE_VALUE;
    }
    ~Closer() { close(); }
  } closer{input};
  std::unique_ptr<ConfigFileIo::Replacement> output;
  try {
    output.reset(new ConfigFileIo::Replacement(file));
  } catch (const FileServicesError& error) {
    // Rethrown as another type because ConvertLineEndings returns the system error of an
    // unexpected_error but answers -1 to other exceptions.
    throw unexpected_error("Unable to open the output file", error.getLastError());
  }
  std::vector<char> buffer(1 << 16);
  std::string converted;
  // In the worst case a block is all line feeds and doubles, 65536 bytes to 131072, so the appends
  // below need no new allocation.
  converted.reserve(buffer.size() * 2);
  // Kept outside the read loop because a CR and its LF may fall in different blocks. With "a\r"
  // ending one block and "\nb" starting the next, the flag is still set when the LF comes, and no
  // second CR is added.
  bool afterCr = false;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      throw unexpected_error("Failed read file", GetLastError());
    }
    // A successful read of zero bytes marks the end of the file. An empty file gets here at once
    // and is replaced by an empty one.
    if (got == 0) break;
    converted.clear();
    // A CR seen since the last LF spares that LF its added CR.
    const char* at = buffer.data();
    const char* const end = at + got;
    while (at < end) {
      const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      const char* stop = lf ? lf : end;
      // Looks at the whole stretch up to the LF, not just the byte before it: in "a\rb\nc" the CR
      // ahead of "b" is enough to leave the LF alone. The earlier value is kept so that a CR from
      // the last block still counts.
      afterCr = afterCr || std::memchr(at, '\r', static_cast<std::size_t>(stop - at)) != nullptr;
      converted.append(at, stop);
      // The rest of the block has no LF, so the flag goes on to the next block without being
      // reset.
      if (!lf) break;
      if (!afterCr) converted += '\r';
      converted += '\n';
      afterCr = false;
      at = lf + 1;
    }
    try {
      output->write(converted);
    } catch (const FileServicesError& error) {
      throw unexpected_error("Failed write file", error.getLastError());
    }
  }
  closer.close();
  try {
    output->commit();
  } catch (const FileServicesError& error) {
    throw unexpected_error("Failed write file", error.getLastError());
  }
  return 0;
}

// Whether the process file name `running` is the program `name`; "name.exe" also matches "name".
bool sameProgram(const std::string& running, const std::string& name) {
  if (platform::equal_nocase(running, name)) return true;
  // The length test keeps a bare ".exe" from being cut down to an empty name. The rule works one
  // way: wanted "probe.EXE" matches running "probe", but wanted "probe" does not match running
  // "probe.exe".
  return name.size() > 4 && platform::equal_nocase(name.substr(name.size() - 4), ".exe") &&
         platform::equal_nocase(running, name.substr(0, name.size() - 4));
}

// The frame of the utilities that state their own texts: the error list
// emptied, an installer failure answered by its code, another failure's
// text (or `unknownFailure`) in the list and -1.
int utilityExport(const char* unknownFailure, const std::function<int()>& body) {
  g_DLLErrors.clear();
  try {
    return body();
  } catch (const unexpected_error& error) {
    // Nothing is appended here. The tests find the text of such a failure in the list already, so
    // adding it would show it twice.
    return static_cast<int>(error.code());
  } catch (const std::exception& error) {
    g_DLLErrors.append(error.what());
  } catch (...) {
    g_DLLErrors.append(unknownFailure);
  }
  return -1;
}

}  // namespace

std::string compactLowered(const std::string& text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (isBlank(c)) {
      // A gap counts once something has been written, which drops leading blanks. The blank itself
      // is written ahead of the next character, so trailing ones vanish: "  SQL \t Server " gives
      // "sql server".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    // tolower is undefined for negative values, which a plain char above 127 may be; hence the
    // cast.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool copyToPathBuffer(const std::string& text, char* buffer) {
  // The zero is counted: 259 characters fit and 260 do not. A null buffer gets the same answer as
  // a text that is too long.
  if (!buffer || text.size() + 1 > kPathBuffer) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace Corvell

using namespace Corvell;

// Turns the stored "7.01.1234" into 701 by way of shortVersion. The caller's number is written on
// success and left alone on a failure.
int GetVaultVersion(int* version) {
  return utilityExport("Failed to get vault version. Critical Error.", [&] {
    if (!version) throw unexpected_error("Invalid parameter", kInvalidArgument);
    Key key;
    char text[MAX_PATH + 1] = {};
    // One byte is held back, so the zero-filled array still ends in a zero when the stored value
    // has none.
    DWORD size = sizeof text - 1;
    DWORD type = REG_NONE;
    if (key.open(HKEY_LOCAL_MACHINE, kVaultConfigKey, KEY_READ) != ERROR_SUCCESS ||
        RegQueryValueExA(key.get(), "ViRadoruVersion", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
      throw std::runtime_error("Failed to get vault version");
    }
    *version = std::atoi(shortVersion(std::string(text, strnlen(text, size))).c_str());
    return 0;
  });
}

extern "C" {

// The result is at most as long as the input, so a buffer the size of longVersion with its zero is
// enough. Null arguments give -1 with no text in the error list.
int GetShortVersion(const char* longVersion, char* shortVersionOut) {
  g_DLLErrors.clear();
  if (!longVersion || !shortVersionOut) return -1;
  const std::string out = shortVersion(longVersion);
  std::memcpy(shortVersionOut, out.c_str(), out.size() + 1);
  return 0;
}

// Joins all digits and skips everything else, without stopping at the second dot as
// GetShortVersion does: "7.01.6124" gives 7016124. Null and a text without digits both give 0.
int GetVersionNumber(const char* version) {
  g_DLLErrors.clear();
  if (!version) return 0;
  // A text of more digits than an int holds stops at INT_MAX.
  long long number = 0;
  for (const char* c = version; *c; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) continue;
    number = number * 10 + (*c - '0');
    // Tested at every digit so that number stays small enough for the next multiplication.
    // "99999999999" stops at its tenth digit, when 9999999999 passes INT_MAX.
    if (number > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(number);
}

int GetProductVersion(const char* file, char* version) {
  return utilityExport("Failed to get product version. Critical error.", [&] {
    if (!file || !version) throw unexpected_error("Invalid parameter", kInvalidArgument);
    std::string posix;
    std::string text;
    // A path that cannot be translated, or a file without a readable version, is an ordinary
    // answer: -1, with no text added here and the caller's buffer untouched.
    if (!platform::to_posix_path(file, posix) || !readProductVersion(posix, text)) return -1;
    if (!copyToPathBuffer(text, version)) throw std::runtime_error("Failed to get product version");
    return 0;
  });
}

int IsUNCPath(const char* path) {
  g_DLLErrors.clear();
  return path && PathIsUNCA(path) ? 1 : 0;
}

// Both sides are normalised the same way, so case and the width of blank runs don't matter, but a
// blank must be there: "sqlserver" does not contain "sql server". An empty pattern is found in
// every text.
int StringContainsIDS(const char* text, const char* pattern) {
  if (!text || !pattern) return 0;
  return compactLowered(text).find(compactLowered(pattern)) != std::string::npos ? 1 : 0;
}

int SelectInstallationDrive(char* path) {
  g_DLLErrors.clear();
  try {
    if (!path) throw unexpected_error("Invalid parameters in SelectInstallationDrive", kInvalidArgument);
    // Stays the answer when no fixed drive reports free space, so the caller gets a drive letter
    // in that case too.
    char best = 'C';
    ULONGLONG bestFree = 0;
    const DWORD drives = GetLogicalDrives();
    for (int n = 0; n < 26; ++n) {
      // Bit 0 stands for A:, bit 1 for B: and so on, which is why the loop number gives both the
      // bit and the letter.
      if (!(drives & (DWORD{1} << n))) continue;
      const std::string root = std::string(1, static_cast<char>('A' + n)) + ":\\";
      ULARGE_INTEGER available{};
      if (GetDriveTypeA(root.c_str()) != DRIVE_FIXED ||
          !GetDiskFreeSpaceExA(root.c_str(), &available, nullptr, nullptr)) {
        continue;
      }
      // The strict comparison keeps the earlier letter on a tie: with 500 bytes free on D: and on
      // E:, D: stays, and E: wins from 501.
      if (available.QuadPart > bestFree) {
        best = static_cast<char>('A' + n);
        bestFree = available.QuadPart;
      }
    }
    const char answer[3] = {best, ':', '\0'};
    // Writes three bytes with the zero, so the caller's buffer must hold at least that many.
    std::memcpy(path, answer, sizeof answer);
    logger().printMessage("SelectInstallationDrive : %s", answer);
    return 0;
  } catch (const unexpected_error& error) {
    return static_cast<int>(error.code());
  } catch (...) {
    return -1;
  }
}

// Stores the path twice: in the registry, then in the machine environment file. The registry comes
// first, so a failure in the file part returns with the new registry value already set.
int SetVaultRootEnvironmentVar(const char* path) {
  g_DLLErrors.clear();
  try {
    // A line end, quote or "#" (pam_env ends a line there) would add lines
    // or change how the file is read.
    if (!path || std::strpbrk(path, "\r\n\"'#")) {
      g_DLLErrors.append("Invalid parameters supplied to SetVaultRootEnvironmentVar");
      return ERROR_INVALID_PARAMETER;
    }
    Key key;
    if (const LONG error = key.create(HKEY_LOCAL_MACHINE, kEnvironmentKey, KEY_WRITE)) {
      g_DLLErrors.append("Failed to open the registry key in SetVaultRootEnvironmentVar");
      return static_cast<int>(error);
    }
    // The length of a REG_SZ value includes its terminating zero.
    if (const LONG error = RegSetValueExA(key.get(), "Vault", 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                                          static_cast<DWORD>(std::strlen(path) + 1))) {
      g_DLLErrors.append("Failed to set the registry value in SetVaultRootEnvironmentVar");
      return static_cast<int>(error);
    }
    std::string file;
    sys_getconfigstr(kMachineEnvironmentSetting, file, "/etc/environment");
    std::string text;
    // Used when the file does not exist yet; otherwise the present mode is carried over to the
    // replacement.
    mode_t mode = 0644;
    struct stat facts;
    if (::stat(file.c_str(), &facts) == 0) {
      mode = facts.st_mode & 07777;
      std::ifstream in(file, std::ios::binary);
      // A stream need not set errno when it fails to open. The fallback keeps such a failure from
      // being returned as 0, which means success.
      if (!in) return static_cast<int>(platform::win_error_from_errno(errno ? errno : EACCES));
      std::ostringstream content;
      // Inserting an empty file marks content as failed, not in, and leaves an empty text, which
      // withVaultLine can take.
      content << in.rdbuf();
      if (in.bad()) return static_cast<int>(platform::win_error_from_errno(EIO));
      text = content.str();
    } else if (errno != ENOENT) {
      // A missing file just means starting from an empty text. Any other failure stops here, since
      // writing would lose lines that could not be read.
      return static_cast<int>(platform::win_error_from_errno(errno));
    }
    if (!platform::replace_file(file, withVaultLine(text, path), mode)) {
      // Taken before the append below, which may change errno.
      const DWORD error = platform::win_error_from_errno(errno);
      g_DLLErrors.append("Failed to set the machine environment file in SetVaultRootEnvironmentVar");
      return static_cast<int>(error);
    }
    logger().printMessage("Set vault environment variable to '%s'", path);
    return 0;
  } catch (const std::exception& error) {
    g_DLLErrors.append(error.what());
  } catch (...) {
  }
  return -1;
}

// A type other than 64 selects the 32-bit view for Key. The CRegistry switch is turned on for 64
// and not turned back here, so a call with 64 followed by one with 0 leaves the two in different
// views.
int InitInstallType(int type) {
  g_DLLErrors.clear();
  if (type == 64) {
    Wow64Mode::currentMode = KEY_WOW64_64KEY;
    CRegistry::Use64bitRegistryFrom32bit();
  } else {
    Wow64Mode::currentMode = KEY_WOW64_32KEY;
  }
  return 0;
}

int GetWorkSpaceFolder(char* folder) {
  try {
    std::string path;
    if (const DWORD error = workSpaceFolder(path)) return static_cast<int>(error);
    // Also the answer for a null buffer, because copyToPathBuffer refuses both cases alike. The
    // folder has been made by then.
    if (!copyToPathBuffer(path, folder)) return ERROR_INSUFFICIENT_BUFFER;
    return 0;
  } catch (...) {
    return -1;
  }
}

// Copies the "*.vmw" files of the administration folder to the work-space folder, deletes each
// original that was copied, then points LastConfig at the new place. The target is settled first,
// so nothing is touched when it can't be made.
int MoveWorkSpaceFiles() {
  try {
    std::string target;
    if (const DWORD error = workSpaceFolder(target)) return static_cast<int>(error);
    std::string source;
    sys_getconfigstr("AdminProgDir", source, "QO_PROG:\\..\\Admin\\");
    source = withFinalBackslash(source);
    std::string translated;
    // Both spellings are kept: the translated one is used to reach the files, and LastConfig may
    // hold either one.
    if (sys_trans(translated, source) == 0 || translated.empty()) translated = source;
    // Finding no file or no folder is not a failure; LastConfig is still examined afterwards.
    const DWORD listed = platform::for_each_found(translated + "*.vmw", [&](const WIN32_FIND_DATAA& found) {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return true;
      const std::string from = translated + found.cFileName;
      // FALSE lets the copy replace a file of the same name in the target.
      if (!CopyFileA(from.c_str(), (target + found.cFileName).c_str(), FALSE)) {
        logger().printMessage("Failed to copy file %s", from.c_str());
        return true;
      }
      // Reached after a good copy only, so a file that could not be copied keeps its original, and
      // the listing goes on with the next.
      DeleteFileA(from.c_str());
      return true;
    });
    // The configuration stays where the files it names may still lie.
    if (listed != ERROR_SUCCESS && listed != ERROR_FILE_NOT_FOUND && listed != ERROR_PATH_NOT_FOUND) {
      logger().printMessage("Failed to list the files in %s (%u)", translated.c_str(), static_cast<unsigned>(listed));
      return static_cast<int>(listed);
    }
    Key key;
    if (const LONG error = key.open(HKEY_CURRENT_USER, kAdminSystemKey, KEY_READ | KEY_WRITE)) {
      logger().printMessage("Failed to open the registry key in MoveWorkSpaceFiles %d", static_cast<int>(error));
      return static_cast<int>(error);
    }
    // Holds 520 characters and a zero. A longer value makes the query fail, and that error is
    // returned.
    char last[521] = {};
    DWORD size = sizeof last - 1;
    DWORD type = REG_NONE;
    if (const LONG error =
            RegQueryValueExA(key.get(), "LastConfig", nullptr, &type, reinterpret_cast<BYTE*>(last), &size)) {
      return static_cast<int>(error);
    }
    const std::string config(last, strnlen(last, size));
    for (const std::string& prefix : {source, translated}) {
      // Compared without regard to case: "c:\ADMIN\a.vmw" lies under "C:\Admin\" and becomes the
      // target folder plus "a.vmw". A configuration kept elsewhere matches neither prefix and
      // stays.
      if (config.size() < prefix.size() || !platform::equal_nocase(config.substr(0, prefix.size()), prefix)) continue;
      const std::string moved = target + fileNamePart(config);
      if (const LONG error =
              RegSetValueExA(key.get(), "LastConfig", 0, REG_SZ, reinterpret_cast<const BYTE*>(moved.c_str()),
                             static_cast<DWORD>(moved.size() + 1))) {
        return static_cast<int>(error);
      }
      // One rewrite is enough; when both prefixes are equal the second pass would store the same
      // value again.
      break;
    }
    return 0;
  } catch (const unexpected_error& error) {
    logger().printLog("Failed to move WorkSpace files");
    return static_cast<int>(error.code());
  } catch (...) {
    logger().printLog("Failed to move WorkSpace files");
  }
  return -1;
}

int ConvertLineEndings(const char* file) {
  g_DLLErrors.clear();
  try {
    if (!file || !*file) throw unexpected_error("Invalid parameters supplied to ConvertLineEndings", kInvalidArgument);
    return convertLineEndings(file);
  } catch (const unexpected_error& error) {
    return static_cast<int>(error.code());
  } catch (...) {
    g_DLLErrors.append("Failed to convert line endings");
  }
  return -1;
}

// Runs the program through ProcessRunner and returns its result. logLine is the text handed over
// for the log in place of the real command line; when it is null the program name serves, so the
// arguments are not part of it.
int HideAppAndWait(const char* program, const char* logLine, const char* commandLine) {
  return utilityExport("Unknown exception in HideAppAndWait.", [&] {
    if (!program) throw unexpected_error("Invalid parameter", kInvalidArgument);
    // A program path with blanks is quoted, so the line splits where it ends.
    std::string line = program;
    // A program that already starts with a quote is taken as quoted by the caller and gets no
    // second pair.
    if (line.find_first_of(" \t") != std::string::npos && line.front() != '"') line = '"' + line + '"';
    if (commandLine) line += std::string(" ") + commandLine;
    return ProcessRunner::RunProcess(line, logLine ? logLine : program);
  });
}

int ProcessRunning(const char* name) {
  g_DLLErrors.clear();
  try {
    const std::string wanted = name ? name : "";
    logger().printMessage("Verifying the process '%s' is running", wanted.c_str());
    std::vector<DWORD> ids;
    if (!platform::process_ids(ids)) {
      const DWORD error = platform::win_error_from_errno(errno);
      g_DLLErrors.append("Failed to enumerate processes");
      return static_cast<int>(error);
    }
    for (DWORD id : ids) {
      platform::ProcessFacts facts;
      // A process may end between the listing and this read, so a failure here skips it and the
      // search goes on.
      if (!platform::read_process_facts(id, facts)) continue;
      if (sameProgram(fileNamePart(facts.name), wanted)) {
        logger().printMessage("Process '%s' is running", wanted.c_str());
        return 1;
      }
    }
    logger().printMessage("Process '%s' is not running", wanted.c_str());
    return 0;
  } catch (const std::exception& error) {
    g_DLLErrors.append(error.what());
  } catch (...) {
    g_DLLErrors.append("Unknown exception in ProcessRunning.");
  }
  return -1;
}

int LogProcessModules() {
  try {
    logger().printLog("LogProcessModules ->");
    std::vector<std::string> modules;
    if (!platform::process_modules(GetCurrentProcessId(), modules)) {
      const DWORD error = platform::win_error_from_errno(errno);
      logger().printMessage("EnumProcessModules failed with %d", static_cast<int>(error));
      return static_cast<int>(error);
    }
    for (const std::string& module : modules) logger().printMessage("  %s", module.c_str());
    logger().printLog("LogProcessModules <-");
    return 0;
  } catch (...) {
    return -1;
  }
}

int LogPendingFileRenameOperations() {
  try {
    logger().printLog("LogPendingFileRenameOperations ->");
    Key key;
    if (const LONG error = key.open(HKEY_LOCAL_MACHINE, kSessionManagerKey, KEY_READ)) {
      logger().printMessage("Failed to open the registry key in LogPendingFileRenameOperations: %d",
                            static_cast<int>(error));
      return static_cast<int>(error);
    }
    DWORD size = 0;
    DWORD type = REG_NONE;
    // Asked without a buffer first to learn the size; the second query below then fetches the
    // data.
    LONG error = RegQueryValueExA(key.get(), "PendingFileRenameOperations", nullptr, &type, nullptr, &size);
    // One byte more than the value, so the list is never empty and ends in a zero.
    std::vector<char> list(size + 1, '\0');
    if (error == ERROR_SUCCESS) {
      error = RegQueryValueExA(key.get(), "PendingFileRenameOperations", nullptr, &type,
                               reinterpret_cast<BYTE*>(list.data()), &size);
    }
    if (error != ERROR_SUCCESS) {
      logger().printMessage(
          "Registry value PendingFileRenameOperations doesn't exist with LogPendingFileRenameOperations: %d",
          static_cast<int>(error));
      return static_cast<int>(error);
    }
    // At most 4096 characters, as the list was always read; its names
    // (escaped) one after the other, separated by tabs.
    std::string names(list.data(), std::min<DWORD>(size, 4096));
    while (!names.empty() && names.back() == '\0') names.pop_back();
    std::string line;
    // Walks the names between zeros. "a", an empty name and "b" give "a\t\tb", so empty names stay
    // visible as adjacent tabs. An empty list makes one pass and logs an empty line.
    for (std::size_t start = 0, end; start <= names.size(); start = end + 1) {
      end = std::min(names.find('\0', start), names.size());
      if (start) line += '\t';
      line += VaultUtilities::printableText(names.substr(start, end - start));
    }
    logger().printLog(line);
    logger().printLog("LogPendingFileRenameOperations <-");
    return 0;
  } catch (const std::exception& error) {
    logger().printMessage("LogPendingFileRenameOperations failed. Error: %s", error.what());
  } catch (...) {
    logger().printLog("LogPendingFileRenameOperations failed.");
  }
  return -1;
}

// Each failure counts as "no": a missing key, a missing value, another type, or data too long for
// the four bytes. A string "1" therefore gives 0.
int TestIsZubVault() {
  g_DLLErrors.clear();
  Key key;
  if (key.open(HKEY_LOCAL_MACHINE, kVaultConfigKey, KEY_READ) != ERROR_SUCCESS) return 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  if (RegQueryValueExA(key.get(), "ZubVault", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return 0;
  }
  return value > 0 ? 1 : 0;
}

}  // extern "C"
