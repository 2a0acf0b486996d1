/*
 * Keeps a small text plan beside a backup folder that says how to restore the source folder, and
 * carries a folder's owner and mode over to another. save writes the lines that text() builds,
 * load reads them back through parse, and pathsBeside finds the plans lying next to a source. The
 * plan's path is the backup's path plus a fixed suffix, and parse holds the two against each
 * other. A plan that does not exist is an empty result; one that cannot be used raises an
 * exception.
 */
#include "installer/rollback_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/case_blind.h"
#include "platform/file_io.h"
#include "platform/find_files.h"
#include "platform/last_error.h"
#include "platform/owned_file.h"
#include "platform/path_map.h"
#include "platform/unique_fd.h"

namespace Corvell {

namespace {

const char kHeader[] = "Vault folder restore plan 1";
const char kSuffix[] = ".rollback";
constexpr std::size_t kGuidLength = 36;
constexpr std::size_t kLargestPlan = 16384;
constexpr long kLargestId = 0x7FFFFFFF;  // of an account or group

// The error code comes from errno, so this must be called straight after the call that failed.
[[noreturn]] void failed(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

std::string posixOf(const std::string& windowsPath) {
  std::string posix;
  if (!platform::to_posix_path(windowsPath, posix)) {
    throw std::runtime_error("Invalid path '" + windowsPath + "'");
  }
  return posix;
}

std::string folderOf(const std::string& path, char separator) {
  // "D:\apps\Vault" gives "D:\apps"; a path without the separator gives an empty string.
  const std::string::size_type slash = path.find_last_of(separator);
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal digits.
bool isGuid(const std::string& text) {
  if (text.size() != kGuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The four dash places must hold a dash and the others a hexadecimal digit. The cast matters
    // because isxdigit is undefined for negative values.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The last name of a Windows path.
std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

bool hasLineEnd(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

[[noreturn]] void damaged(const std::string& path, const std::string& why) {
  throw std::runtime_error("The restore plan '" + path + "' cannot be used: " + why);
}

bool parseNumber(const std::string& text, int base, long& number) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, hence the reset. A minus sign passes here,
  // so the callers check the range.
  errno = 0;
  number = std::strtol(text.c_str(), &end, base);
  return errno == 0 && *end == '\0';
}

// "<device>:<inode>:<place>", the place an absolute path.
bool parseMade(const std::string& text, MadeFolder& made) {
  // "2049:131:/srv/a" splits at 4 and 8 into 2049, 131 and "/srv/a". Only the first two colons
  // divide, so the place may hold more of them.
  const std::string::size_type first = text.find(':'), second = text.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  const std::string device = text.substr(0, first), inode = text.substr(first + 1, second - first - 1);
  // Digits are checked by hand because strtoull would take "-1" and wrap it to the largest value.
  if (device.empty() || inode.empty() || device.find_first_not_of("0123456789") != std::string::npos ||
      inode.find_first_not_of("0123456789") != std::string::npos || second + 1 >= text.size() ||
      text[second + 1] != '/') {
    return false;
  }
  errno = 0;
  made.id.device = std::strtoull(device.c_str(), nullptr, 10);
  made.id.inode = std::strtoull(inode.c_str(), nullptr, 10);
  made.place = text.substr(second + 1);
  // Covers both conversions, as neither clears the other's overflow. A false answer can leave
  // `made` partly filled; parse then throws the whole plan away.
  return errno == 0;
}

}  // namespace

// Never throws for a bad folder: an invalid path, a failed lookup or something other than a folder
// leaves `known` false, and applyFolderFacts then does nothing. As lstat does not follow links, a
// link to a folder is not taken for one.
FolderFacts folderFactsOf(const std::string& folder) {
  FolderFacts facts;
  std::string posix;
  struct stat st;
  if (!platform::to_posix_path(folder, posix) || ::lstat(posix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return facts;
  }
  facts.known = true;
  facts.owner = static_cast<long>(st.st_uid);
  facts.group = static_cast<long>(st.st_gid);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  facts.mode = static_cast<unsigned>(st.st_mode & 07777);
  return facts;
}

void applyFolderFacts(const std::string& folder, const FolderFacts& facts, const platform::FileId* expected) {
  if (!facts.known) return;
  const std::string posix = posixOf(folder);
  // A link in the folder's place makes the open fail. From here on the descriptor is used, so the
  // folder that is checked is also the one that is changed, even if the path is renamed meanwhile.
  const platform::UniqueFd fd(::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) failed("Cannot open the folder", posix);
  applyFolderFacts(fd.get(), folder, facts, expected);
}

void applyFolderFacts(int fd, const std::string& folder, const FolderFacts& facts, const platform::FileId* expected) {
  if (!facts.known) return;
  struct stat st;
  // Device and inode together identify the folder. A failed fstat counts as a mismatch, and with
  // no `expected` the check is left out.
  if (expected && (::fstat(fd, &st) != 0 || st.st_dev != expected->device || st.st_ino != expected->inode)) {
    // Another account's folder would become the source's owner's.
    throw std::runtime_error(
        "'" + folder + "' is not the backup folder this installation made: its owner and mode are left as they are");
  }
  // EPERM is let pass: an account without the privilege cannot give a folder away, and the mode is
  // still worth setting.
  if (::fchown(fd, static_cast<uid_t>(facts.owner), static_cast<gid_t>(facts.group)) != 0 && errno != EPERM) {
    failed("Cannot set the owner of", folder);
  }
  if (::fchmod(fd, static_cast<mode_t>(facts.mode)) != 0) failed("Cannot set the mode of", folder);
  if (platform::io::fsync(fd) != 0) failed("Cannot flush", folder);
}

std::string RollbackPlan::pathFor(const std::string& backup) { return backup + kSuffix; }

std::string RollbackPlan::text() const {
  // A path that could end a line would let a value write a field of its own.
  if (hasLineEnd(source) || hasLineEnd(backup) || hasLineEnd(made.place)) {
    throw std::runtime_error("Invalid path '" + source + "'");
  }
  char mode[16];
  // Octal, as parse reads it back in base 8: 488 becomes "0750".
  std::snprintf(mode, sizeof mode, "%04o", facts.mode);
  std::string text = std::string(kHeader) + "\nsource=" + source + "\nbackup=" + backup + "\n";
  // The three lines are written together or not at all; parse refuses a plan with only some of
  // them.
  if (facts.known) {
    text += "owner=" + std::to_string(facts.owner) + "\ngroup=" + std::to_string(facts.group) + "\nmode=" + mode + "\n";
  }
  if (made.known()) {
    text += "made=" + std::to_string(made.id.device) + ":" + std::to_string(made.id.inode) + ":" + made.place + "\n";
  }
  text += std::string("step=") + (step == Step::Clean ? "clean" : "move") + "\n";
  return text;
}

void RollbackPlan::save() const {
  // Built before any file is touched, so an invalid path throws while an earlier plan is still
  // whole.
  const std::string content = text();
  const std::string path = posixOf(pathFor(backup));
  // Mode 0600 has none of the bits in the 022 that load passes to read_owned_file.
  if (!platform::replace_file(path, content, 0600)) failed("Cannot save the restore plan", path);
}

void RollbackPlan::remove() const {
  const std::string path = posixOf(pathFor(backup));
  if (!platform::remove_durably(path)) failed("Cannot remove the restore plan", path);
}

// `folder` must be an open descriptor of the folder that holds the backup, because only the last
// name of the path is used, relative to it.
void RollbackPlan::save(int folder) const {
  const std::string content = text();
  if (!platform::replace_file_at(folder, nameOf(pathFor(backup)), content, 0600)) {
    failed("Cannot save the restore plan", pathFor(backup));
  }
}

void RollbackPlan::remove(int folder) const {
  const std::string name = nameOf(pathFor(backup));
  // A plan already gone counts as removed, so the call can be repeated. The folder is flushed in
  // that case too, as an earlier removal may not have reached the disk.
  if ((platform::io::unlink_at(folder, name.c_str(), 0) != 0 && errno != ENOENT) || platform::io::fsync(folder) != 0) {
    failed("Cannot remove the restore plan", pathFor(backup));
  }
}

std::optional<RollbackPlan> RollbackPlan::load(const std::string& path) {
  std::string posix;
  bool found = false;
  if (!platform::to_posix_path(path, posix, found)) damaged(path, "the path is not valid");
  if (!found) return std::nullopt;
  // It says what to delete and what to move over a live folder: only a
  // plan this account made, and nobody else could change, is followed; and
  // a FIFO in its place must not hold the call up.
  std::optional<std::string> text;
  try {
    text = platform::read_owned_file(posix, kLargestPlan, 022);
  } catch (const std::runtime_error& refused) {
    // Adds the plan's path to the reason. std::system_error derives from std::runtime_error, so
    // system failures raised that way arrive here too.
    damaged(path, refused.what());
  }
  // The file can vanish between the lookup and the read, which is again no plan and not an error.
  if (!text) return std::nullopt;
  return parse(*text, path);
}

// Strict by design of its branches: an unknown name, a repeated line or a value out of range
// matches none of them and ends in the last one, which throws. The order of the lines after the
// header is free.
RollbackPlan RollbackPlan::parse(const std::string& text, const std::string& path) {
  RollbackPlan plan;
  bool sawSource = false, sawBackup = false, sawStep = false, sawOwner = false, sawGroup = false, sawMode = false,
       sawMade = false;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    const std::string::size_type end = text.find('\n', at);
    // Every line must end in a line feed. Otherwise a mode cut from "0750" to "07" would be read
    // as a valid, different one.
    if (end == std::string::npos) damaged(path, "its last line is cut");
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      if (line != kHeader) damaged(path, "it does not begin as a plan");
      first = false;
      continue;
    }
    const std::string::size_type equals = line.find('=');
    if (equals == std::string::npos) damaged(path, "a line has no value");
    // Only the first "=" divides, so a path may contain others.
    const std::string name = line.substr(0, equals), value = line.substr(equals + 1);
    long number = 0;
    if (name == "source" && !sawSource) {
      plan.source = value;
      sawSource = true;
    } else if (name == "backup" && !sawBackup) {
      plan.backup = value;
      sawBackup = true;
    } else if (name == "owner" && !sawOwner && parseNumber(value, 10, number) && number >= 0 && number <= kLargestId) {
      plan.facts.owner = number;
      sawOwner = true;
    } else if (name == "group" && !sawGroup && parseNumber(value, 10, number) && number >= 0 && number <= kLargestId) {
      plan.facts.group = number;
      sawGroup = true;
    } else if (name == "mode" && !sawMode && parseNumber(value, 8, number) && number >= 0 && number <= 07777) {
      plan.facts.mode = static_cast<unsigned>(number);
      sawMode = true;
    } else if (name == "made" && !sawMade && parseMade(value, plan.made)) {
      sawMade = true;
    } else if (name == "step" && !sawStep && (value == "clean" || value == "move")) {
      plan.step = value == "clean" ? Step::Clean : Step::Move;
      sawStep = true;
    } else {
      damaged(path, "a line is not understood");
    }
  }
  // `first` is still true when the text was empty. The "made" line and the folder's facts may be
  // missing; these three may not.
  if (first || !sawSource || !sawBackup || !sawStep) damaged(path, "a line is missing");
  if (sawOwner != sawGroup || sawGroup != sawMode) damaged(path, "the folder's facts are not whole");
  // Any of the three flags would do, as they are equal here.
  plan.facts.known = sawMode;
  // Its own backup, beside the folder it restores and named exactly after
  // it and a GUID: a folder name holding "-" could otherwise pass for a
  // prefix of another's backup.
  const std::string parent = folderOf(plan.source, '\\');
  // The second test catches a source that ends in the separator and so leaves no name after it.
  if (parent.empty() || parent.size() + 1 >= plan.source.size()) damaged(path, "it names no folder");
  // For "D:\apps\Vault" this is "D:\apps\~Vault-", 15 characters, so the backup's path must be 51
  // long and end in a GUID.
  const std::string expected = parent + "\\~" + plan.source.substr(parent.size() + 1) + "-";
  // The length is compared before the substr calls, which would throw on a backup shorter than the
  // prefix. Names are compared without regard to case, as Windows paths are.
  if (!platform::equal_nocase(pathFor(plan.backup), path) || plan.backup.size() != expected.size() + kGuidLength ||
      !platform::equal_nocase(plan.backup.substr(0, expected.size()), expected) ||
      !isGuid(plan.backup.substr(expected.size()))) {
    damaged(path, "it names another folder than its own");
  }
  return plan;
}

std::vector<std::string> RollbackPlan::pathsBeside(const std::string& source) {
  std::vector<std::string> paths;
  const std::string parent = folderOf(source, '\\');
  const std::string prefix = "~" + source.substr(parent.size() + (parent.size() < source.size() ? 1 : 0)) + "-";
  const std::string pattern = parent + "\\" + prefix + "*" + kSuffix;
  const DWORD error = platform::for_each_found(pattern, [&](const WIN32_FIND_DATAA& found) {
    const std::string name = found.cFileName;
    // The pattern "~Vault-*.rollback" also matches the plans of a folder named "Vault-x". Only a
    // name of exactly 7 + 36 + 9 = 52 characters with a GUID in the middle belongs to "Vault".
    if (name.size() == prefix.size() + kGuidLength + sizeof kSuffix - 1 && isGuid(name.substr(prefix.size(), kGuidLength)) &&
        !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      paths.push_back(parent + "\\" + name);
    }
    return true;
  });
  // A plan a listing cut short left out would be a restore never finished.
  if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    const char* text = platform::win_error_text(error);
    throw std::runtime_error("The restore plans in '" + parent + "' cannot be listed: " + (text ? text : "error") +
                             " (" + std::to_string(error) + ")");
  }
  return paths;
}

}  // namespace Corvell
