/*
 * Keeps a text record of the steps of an installation or removal, so that a later run can tell
 * what was made. text() writes a header, the id, the instance, the configuration, an engine line
 * for removals, the steps, and an end line with count and check sum; parse() accepts only that
 * order. Both apply the same checks to names, paths and steps, so a change to the format has to be
 * made on both sides. Saving, loading and removing reach the file through an opened folder.
 */
#include "installer/install_journal.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "foundation/crc.h"
#include "platform/atomic_file.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/owned_file.h"
#include "platform/unique_fd.h"
#include "platform/vault_folder.h"

namespace Corvell {

namespace {

const char kHeader[] = "Vault database instance installation journal 1";
// The first line tells the two kinds of journal apart, and only this kind has an engine line.
const char kRemovalHeader[] = "Vault database instance removal journal 1";
const char kFolder[] = "installer";
// Sixteen random bytes, written as two hexadecimal digits each.
constexpr std::size_t kIdDigits = 32;
constexpr std::size_t kLargestJournal = 64 * 1024;

// Used in both directions, by stepText to write a kind and by parseStep to read it. A new kind
// needs a row here; otherwise it is written without a name and cannot be read back.
const struct {
  InstallStep::Kind kind;
  const char* name;
} kKinds[] = {
    {InstallStep::Kind::Folder, "folder"},   {InstallStep::Kind::Tree, "tree"},
    {InstallStep::Kind::File, "file"},       {InstallStep::Kind::Configuration, "configuration"},
    {InstallStep::Kind::Cluster, "cluster"}, {InstallStep::Kind::Registry, "registry"},
    {InstallStep::Kind::Service, "service"},
};

[[noreturn]] void failed(const std::string& what, const std::string& path) {
  // errno is copied before the message is built, since that may change it. Callers must come here
  // straight after the call that failed.
  const int error = errno;
  throw std::system_error(error, std::generic_category(), what + " '" + path + "'");
}

[[noreturn]] void refused(const std::string& path, const std::string& why) {
  throw std::runtime_error("The installation journal '" + path + "' cannot be used: " + why);
}

// No control character, so that no value can end a line or fake one.
bool plainText(const std::string& text) {
  // Bytes from 0x80 up pass, so names in UTF-8 are accepted. Empty text is refused.
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return !text.empty();
}

// An absolute path without empty, "." or ".." parts: the journal says what
// to remove, so it names each thing one way only.
bool plainPath(const std::string& path) {
  // The root "/" alone is refused, and so is a final slash.
  if (!plainText(path) || path[0] != '/' || path.size() < 2 || path.back() == '/') return false;
  // The walk starts after the first slash and takes one part at a time: "/a/../b" fails at "..",
  // and "/a//b" at the empty part between the slashes.
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// A decimal number as the journal writes it: no sign, no leading zero.
bool parseNumber(const std::string& text, std::uint64_t& number) {
  // The largest 64-bit number has 20 digits. A 20-digit text can still be too large; strtoull
  // reports that through errno, which is therefore cleared first.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // "0" itself is allowed and "007" is not, so that each number has one spelling only.
  if (text.size() > 1 && text[0] == '0') return false;
  errno = 0;
  number = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// The engine types an install makes, and so the ones a removal takes away.
bool engineType(int type) { return type >= 1 && type <= 4; }

bool validStep(const InstallStep& step) {
  // A path must be present exactly when the step's kind calls for one.
  if (step.hasPath() != !step.path.empty()) return false;
  if (step.hasPath() && !plainPath(step.path)) return false;
  // Only what the install itself or its cluster's tools make has an
  // identity to record.
  const bool identified = step.kind == InstallStep::Kind::Folder || step.kind == InstallStep::Kind::Tree ||
                          step.kind == InstallStep::Kind::File || step.kind == InstallStep::Kind::Configuration;
  return identified || !step.made;
}

// A folder made as inode 77 on device 2049 gives "step=folder 2049:77 /srv/vault". One that was
// not made has "-" in place of the numbers, and a step without a path ends there.
std::string stepText(const InstallStep& step) {
  std::string text = "step=";
  for (const auto& kind : kKinds) {
    if (kind.kind == step.kind) text += kind.name;
  }
  text += step.made ? " " + std::to_string(step.device) + ":" + std::to_string(step.inode) : std::string(" -");
  if (!step.path.empty()) text += " " + step.path;
  return text + "\n";
}

// Reads back what stepText writes after "step=". Only the first two spaces separate fields, so a
// path may itself contain spaces.
bool parseStep(const std::string& value, InstallStep& step) {
  const std::size_t space = value.find(' ');
  if (space == std::string::npos) return false;
  const std::string name = value.substr(0, space);
  bool known = false;
  for (const auto& kind : kKinds) {
    if (name == kind.name) {
      step.kind = kind.kind;
      known = true;
    }
  }
  if (!known) return false;
  const std::size_t pathAt = value.find(' ', space + 1);
  const std::string identity =
      value.substr(space + 1, pathAt == std::string::npos ? std::string::npos : pathAt - space - 1);
  step.path = pathAt == std::string::npos ? std::string() : value.substr(pathAt + 1);
  // A space with nothing behind it is not something stepText writes, so it is refused rather than
  // read as a step without a path.
  if (pathAt != std::string::npos && step.path.empty()) return false;
  // For "-" the fields made, device and inode keep the values the caller's step came with; parse()
  // passes a new one each time.
  if (identity != "-") {
    const std::size_t colon = identity.find(':');
    if (colon == std::string::npos || !parseNumber(identity.substr(0, colon), step.device) ||
        !parseNumber(identity.substr(colon + 1), step.inode)) {
      return false;
    }
    step.made = true;
  }
  return validStep(step);
}

// The value of the line `name`=..., or false for another line.
bool valueOf(const std::string& line, const char* name, std::string& value) {
  // The equals sign belongs to the prefix, so a longer name that merely begins with `name` does
  // not match.
  const std::string prefix = std::string(name) + "=";
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  value = line.substr(prefix.size());
  return true;
}

}  // namespace

bool InstallStep::operator==(const InstallStep& other) const {
  return kind == other.kind && path == other.path && made == other.made && device == other.device &&
         inode == other.inode;
}

// The journal exists only in memory and has no steps yet; nothing is on disk until save() is
// called.
InstallJournal InstallJournal::begin(const std::string& instance, const std::string& configuration) {
  unsigned char random[kIdDigits / 2];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so it is
  // repeated until all 16 are there.
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot make the installation journal's id");
    got += static_cast<std::size_t>(n);
  }
  InstallJournal journal;
  for (const unsigned char byte : random) {
    char digits[3];
    // The leading zero matters: byte 10 must give "0a", or the id would fall short of the 32
    // digits that text() and parse() insist on.
    std::snprintf(digits, sizeof digits, "%02x", byte);
    journal.id += digits;
  }
  journal.instance = instance;
  journal.configuration = configuration;
  return journal;
}

namespace {

// The folder of `path` held open and `path` reached through it: a member of
// the vault's group may rename what $VAULT_ROOT holds, so the folder is
// walked to by descriptors (no link followed that another account could
// have made) and the file is used by its name in the folder reached.
class Reached {
 public:
  explicit Reached(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    walk(slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash), 0, false);
    // With the folder open as descriptor 5, "/a/b/journal" becomes "/proc/self/fd/5/journal",
    // which still leads to that folder if it is renamed. The path works only while this object
    // lives and only if error() is 0, so callers test that first.
    path_ = "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + path.substr(slash + 1);
  }
  // The folder itself, made with `mode` where missing.
  Reached(const std::string& folder, mode_t mode) { walk(folder, mode, true); }
  // 0, or the walk's errno (ENOENT: the folder is not there).
  int error() const { return error_; }
  [[noreturn]] void fail(const std::string& what, const std::string& path) const {
    // Uses the error kept from the walk, as errno may have changed since.
    throw std::system_error(error_, std::generic_category(), what + " '" + path + "': " + why_);
  }
  int folder() const { return folder_.get(); }
  const std::string& path() const { return path_; }

 private:
  void walk(const std::string& folder, mode_t mode, bool make) {
    folder_.reset(platform::open_walked_folder(folder, mode, make, why_));
    // errno means something only after a failed walk, so a success sets 0 explicitly.
    error_ = folder_.get() < 0 ? errno : 0;
  }

  platform::UniqueFd folder_;
  int error_ = 0;
  std::string why_, path_;
};

}  // namespace

std::string InstallJournal::folder() {
  const std::string root = platform::vault_root();
  // A root that already exists is fine. mkdir makes only the last part, so the folder above it
  // must be there.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) failed("Cannot create the folder", root);
  const std::string folder = root + "/" + kFolder;
  // It holds what a later run obeys as root: only a folder of this account's
  // own that nobody else can write to, never one a link leads to.
  struct stat named;
  // lstat does not follow links, so a link to a folder is seen as a link and refused. A missing
  // folder passes and is made below with mode 0700.
  if (::lstat(folder.c_str(), &named) == 0 && !S_ISDIR(named.st_mode)) {
    throw std::system_error(EACCES, std::generic_category(), "The folder '" + folder + "' is not the installer's own");
  }
  const Reached reached(folder, 0700);
  if (reached.error() != 0) reached.fail("Cannot create the folder", folder);
  struct stat seen;
  // The check goes through the open descriptor, so it concerns the very folder that was reached,
  // even if the name is changed meanwhile.
  if (::fstat(reached.folder(), &seen) != 0) failed("Cannot check the folder", folder);
  // 022 are the write bits of group and others: modes 0700 and 0755 pass, 0775 does not.
  if (seen.st_uid != ::geteuid() || (seen.st_mode & 022) != 0) {
    throw std::system_error(EACCES, std::generic_category(), "The folder '" + folder + "' is not the installer's own");
  }
  return folder;
}

// Lets a caller find out beforehand whether a path can be recorded, as text() raises for one that
// cannot.
bool InstallJournal::canName(const std::string& path) { return plainPath(path); }

// Raises on any invalid value instead of writing a journal that parse() would refuse.
std::string InstallJournal::text() const {
  if (id.size() != kIdDigits || id.find_first_not_of("0123456789abcdef") != std::string::npos || !plainText(instance) ||
      !plainPath(configuration) || (removedEngineType != 0 && !engineType(removedEngineType))) {
    throw std::runtime_error("Invalid installation journal of '" + instance + "'");
  }
  std::string text = std::string(removedEngineType ? kRemovalHeader : kHeader) + "\nid=" + id +
                     "\ninstance=" + instance + "\nconfiguration=" + configuration + "\n";
  if (removedEngineType) text += "engine=" + std::to_string(removedEngineType) + "\n";
  for (const InstallStep& step : steps) {
    if (!validStep(step)) throw std::runtime_error("Invalid step of the installation journal: '" + step.path + "'");
    text += stepText(step);
  }
  char end[48];
  // The check sum covers all text before this line, the same range parse() sums up. The longest
  // result takes 35 bytes including the final NUL, with a count of 20 digits.
  std::snprintf(end, sizeof end, "end=%zu %08x\n", steps.size(), static_cast<unsigned>(crc_of(text)));
  return text + end;
}

void InstallJournal::save(const std::string& path) const {
  const Reached reached(path);
  if (reached.error() != 0) reached.fail("Cannot save the installation journal", path);
  // text() runs before the file is touched, so an invalid journal raises and leaves the saved one
  // as it was. Mode 0600 has none of the 077 bits that load() passes to its reader.
  if (!platform::replace_file(reached.path(), text(), 0600)) failed("Cannot save the installation journal", path);
}

void InstallJournal::remove(const std::string& path) {
  const Reached reached(path);
  // Without its folder the journal is already gone, which counts as success.
  if (reached.error() == ENOENT) return;
  if (reached.error() != 0) reached.fail("Cannot remove the installation journal", path);
  if (!platform::remove_durably(reached.path())) failed("Cannot remove the installation journal", path);
}

// A missing folder or file gives none, meaning that there is no journal; a journal that is there
// but cannot be used raises instead, so the two are not confused.
std::optional<InstallJournal> InstallJournal::load(const std::string& path) {
  const Reached reached(path);
  if (reached.error() == ENOENT) return std::nullopt;
  if (reached.error() != 0) reached.fail("Cannot read the installation journal", path);
  std::optional<std::string> text;
  // std::system_error is a std::runtime_error too, so a read error raised as one is also reported
  // as a refusal that names the journal.
  try {
    text = platform::read_owned_file(reached.path(), kLargestJournal, 077);
  } catch (const std::runtime_error& error) {
    refused(path, error.what());
  }
  if (!text) return std::nullopt;
  return parse(*text, path);
}

InstallJournal InstallJournal::parse(const std::string& text, const std::string& path) {
  InstallJournal journal;
  std::size_t at = 0, number = 0;
  bool ended = false, removal = false;
  while (at < text.size()) {
    // The end line must be the last one, so text added behind it is refused.
    if (ended) refused(path, "something follows its end");
    const std::size_t lineEnd = text.find('\n', at);
    // Every line must have its newline, which exposes a file cut in the middle of a line.
    if (lineEnd == std::string::npos) refused(path, "its last line is cut");
    const std::string line = text.substr(at, lineEnd - at);
    const std::size_t lineStart = at;
    at = lineEnd + 1;
    std::string value;
    // Counts lines from 0. The first four have fixed places and "continue" goes on to the next
    // line. The fifth is the engine line in a removal journal; in an installation journal it
    // leaves the switch and is read as a step or the end.
    switch (number++) {
      case 0:
        removal = line == kRemovalHeader;
        if (line != kHeader && !removal) refused(path, "it does not begin as an installation journal");
        continue;
      case 1:
        if (!valueOf(line, "id", journal.id) || journal.id.size() != kIdDigits ||
            journal.id.find_first_not_of("0123456789abcdef") != std::string::npos) {
          refused(path, "its id is missing or invalid");
        }
        continue;
      case 2:
        if (!valueOf(line, "instance", journal.instance) || !plainText(journal.instance)) {
          refused(path, "it names no instance");
        }
        continue;
      case 3:
        if (!valueOf(line, "configuration", journal.configuration) || !plainPath(journal.configuration)) {
          refused(path, "it names no cluster configuration");
        }
        continue;
      case 4:
        if (!removal) break;
        // Exactly one digit from 1 to 4 is accepted.
        if (!valueOf(line, "engine", value) || value.size() != 1 || !engineType(value[0] - '0')) {
          refused(path, "it names no engine type");
        }
        journal.removedEngineType = value[0] - '0';
        continue;
      default:
        break;
    }
    if (valueOf(line, "step", value)) {
      InstallStep step;
      if (!parseStep(value, step)) refused(path, "a step is not understood");
      journal.steps.push_back(step);
      continue;
    }
    if (!valueOf(line, "end", value)) refused(path, "a line is not understood");
    // The expected text is rebuilt as text() writes it and compared as a string, so the count, the
    // eight digits and their lower case must all agree. Two steps give "2 " and then the sum of
    // everything before this line.
    char expected[48];
    std::snprintf(expected, sizeof expected, "%zu %08x", journal.steps.size(),
                  static_cast<unsigned>(crc_of(text.substr(0, lineStart))));
    if (value != expected) refused(path, "its count or check sum does not match: it is cut or damaged");
    ended = true;
  }
  // The number of lines read tells the two cases apart: fewer than four, or five for a removal,
  // means that the opening lines are incomplete. An empty file ends up here as well.
  if (!ended) refused(path, number < (removal ? 5u : 4u) ? "it is cut before its steps" : "it has no end: it is cut");
  return journal;
}

}  // namespace Corvell
