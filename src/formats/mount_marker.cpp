/*
 * Turns a mount's record into sealed text and back, and makes the hidden names and the size and
 * CRC values that go with it. The writer lays out head, task lines, state and files, then seals
 * them; the parser settles the version and the seal before it reads a field, then checks the rules
 * that tie the state to the files. Reading the token alone skips the seal, so it also works on
 * text the parser refuses.
 */
#include "formats/mount_marker.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "formats/mount_text.h"
#include "foundation/crc.h"
#include "foundation/error.h"
#include "foundation/hex_text.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/unique_fd.h"
#include "storage_io/file_base.h"

namespace Pool {

using namespace MountText;

const char* const MountMarker::FILE_NAME = "mount.mark";

namespace {

constexpr const char* kMarkHead = "MountMark 3";
constexpr const char* kEarlierMarkHead = "MountMark 2";
// The states as the "State" line names them, in MountMarker::State's order.
constexpr const char* kStateNames[] = {"open", "copied", "done"};
// tokenOf asks for this much of the head only, so it reads the token whatever version number
// follows.
constexpr const char* kMarkHeadPrefix = "MountMark ";
// The synchronisation files whose copies a marker names, in its order.
constexpr const char* kCopiedFiles[] = {"synch.dat", "synch.mir"};
// A copy's hidden name ends in none of the names the vault looks for
// ("*.sec"). A long name is stood for by its digest after "=", which no
// name after "-" can be mistaken for.
constexpr const char* kTemporaryPrefix = ".mount-";
constexpr const char* kTemporarySuffix = ".part";
constexpr char kNamedSeparator = '-';
constexpr char kDigestSeparator = '=';
// SHA-256 gives 32 bytes, written as two hex digits each.
constexpr std::size_t kDigestLength = 64;
constexpr std::size_t kLongestName = 255;  // bytes, as Linux file systems hold them

// The hex text is folded so that its letters are in the lower case isLowerHex asks for.
std::string digestOf(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("Could not make the SHA-256 digest of a name");
  }
  std::string hex;
  hexEncode(std::vector<unsigned char>(digest, digest + length), hex);
  return foldedName(hex);
}

// The first character that is no digit must lie at or past the end of the range. The size is
// checked too, because a text that ends early also has no such character.
bool isLowerHex(const std::string& text, std::size_t at, std::size_t length) {
  const std::size_t other = text.find_first_not_of("0123456789abcdef", at);
  return text.size() >= at + length && (other == std::string::npos || other >= at + length);
}

}  // namespace

std::optional<CopiedFile> CopiedFile::of(const std::string& windowsPath) {
  std::string posix;
  if (!platform::to_posix_path(windowsPath, posix)) {
    // A path that maps to nothing counts as no copy, but a look that failed is raised, so that an
    // unreachable drive is not taken for a missing file.
    if (!platform::look_failed(GetLastError())) return std::nullopt;
    throw std::runtime_error(VaultUtilities::formatMessage("Cannot read %s: err = %d", windowsPath.c_str(), errno));
  }
  const int fd = platform::io::open(posix.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    throw std::runtime_error(VaultUtilities::formatMessage("Cannot read %s: err = %d", windowsPath.c_str(), errno));
  }
  const platform::UniqueFd file(fd);
  struct stat seen;
  // The type is taken from the open descriptor, so it belongs to the very file read below.
  // Directories and FIFOs, which the open can let through, end here.
  if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  std::unique_ptr<::crc, std::uint32_t (*)(::crc*)> kind(crc_create(CRC_PACKET), crc_destroy);
  std::vector<char> buffer(FileBase::CRC_BUFFER_SIZE);
  CopiedFile now;
  // The CRC starts with all bits set and is carried from one buffer to the next, with no final
  // inversion: "123456789" gives 0x340bc6d9, the complement of the usual 0xcbf43926.
  std::uint32_t value = 0xFFFFFFFFu;
  for (;;) {
    const ssize_t got = platform::io::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw std::runtime_error(VaultUtilities::formatMessage("Cannot read %s: err = %d", windowsPath.c_str(), errno));
    }
    if (got == 0) break;
    value = crc_byte_calculate(kind.get(), buffer.data(), static_cast<std::uint32_t>(got), value);
    // Counted from the bytes read rather than taken from fstat, so that size and CRC describe the
    // same bytes.
    now.size += static_cast<std::uint64_t>(got);
  }
  now.crc = value;
  return now;
}

// The pointer leads into `files` and holds only until that vector changes.
const CopiedFile* MountMarker::placed(const std::string& name) const {
  for (const MarkedFile& file : files) {
    // Names of one folder, letter case aside, as Windows takes them.
    if (boost::algorithm::iequals(file.name, name)) return &file.copy;
  }
  return nullptr;
}

// With a token of 32 characters the plain form adds 45 bytes, so a name of 210 bytes makes exactly
// 255 and stays readable. One of 211 takes the digest form, which is 109 bytes whatever the name's
// length.
std::string MountMarker::temporaryName(const std::string& token, const std::string& name) {
  const std::string named = kTemporaryPrefix + token + kNamedSeparator + name + kTemporarySuffix;
  if (named.size() <= kLongestName) return named;
  return kTemporaryPrefix + token + kDigestSeparator + digestOf(foldedName(name)) + kTemporarySuffix;
}

bool MountMarker::isTemporaryOf(const std::string& token, const std::string& name) {
  const std::string prefix = std::string(kTemporaryPrefix) + token;
  const std::size_t suffix = std::strlen(kTemporarySuffix);
  // The size test comes first: it asks for at least one character after the separator and keeps
  // the comparisons and the index below within the name.
  if (name.size() <= prefix.size() + 1 + suffix || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kTemporarySuffix) != 0) {
    return false;
  }
  const char separator = name[prefix.size()];
  if (separator == kNamedSeparator) return true;
  return separator == kDigestSeparator && name.size() == prefix.size() + 1 + kDigestLength + suffix &&
         isLowerHex(name, prefix.size() + 1, kDigestLength);
}

bool MountMarker::isTemporary(const std::string& name) {
  const std::size_t prefix = std::strlen(kTemporaryPrefix);
  // The token is cut out of the name itself, so a copy of any mount passes.
  return name.size() > prefix + TOKEN_LENGTH && isToken(name.substr(prefix, TOKEN_LENGTH)) &&
         isTemporaryOf(name.substr(prefix, TOKEN_LENGTH), name);
}

std::optional<std::pair<std::string, std::string>> MountMarker::caseTwins(const std::vector<std::string>& names) {
  std::unordered_map<std::string, const std::string*> seen;
  seen.reserve(names.size());
  for (const std::string& name : names) {
    // A failed emplace leaves the first entry in place, so the pair holds the earlier spelling and
    // then the later: "A.sec", "b.sec", "a.sec" gives "A.sec" and "a.sec".
    const auto added = seen.emplace(foldedName(name), &name);
    if (!added.second) return std::make_pair(*added.first->second, name);
  }
  return std::nullopt;
}

// The head is that of version 3 even for a marker read from version 2. Nothing is checked here;
// the rules between state and files are kept by parse.
std::string MountMarker::text() const {
  std::string body = std::string(kMarkHead) + "\n" + taskLines(taskGuid, computerId, token) + "State " +
                     kStateNames[static_cast<int>(state)] + "\n";
  for (const MarkedFile& file : files) {
    body += "File " + file.name + " " + std::to_string(file.copy.size) + " " + crcText(file.copy.crc) + "\n";
  }
  return sealed(body);
}

MountMarker MountMarker::parse(const std::string& text) {
  const std::string what = "The mount marker " + std::string(FILE_NAME);
  // The line end is compared too, so that a version such as 20 is not taken for 2.
  const bool earlier = text.compare(0, std::strlen(kEarlierMarkHead) + 1, std::string(kEarlierMarkHead) + "\n") == 0;
  // Done before the seal is looked at, so that another version is refused by its number and not as
  // damage.
  if (!earlier) refuseOtherVersion(text, kMarkHead, kMarkHeadPrefix, what);
  const std::runtime_error damaged(what + " is damaged");
  const std::vector<std::string> lines = unsealed(text, damaged);
  MountMarker marker;
  if (lines.size() < 5 || lines[0] != (earlier ? kEarlierMarkHead : kMarkHead)) throw damaged;
  parseTaskLines(lines, 1, damaged, marker.taskGuid, marker.computerId, marker.token);
  std::string state;
  if (!startsWith(lines[4], "State ", state)) throw damaged;
  const auto named = std::find_if(std::begin(kStateNames), std::end(kStateNames),
                                  [&state](const char* name) { return state == name; });
  if (named == std::end(kStateNames)) throw damaged;
  marker.state = static_cast<State>(named - std::begin(kStateNames));
  // Version 2 had no such word; its copied state is worked out from the files at the end.
  if (earlier && marker.state == State::Copied) throw damaged;
  // Version 2 named its two copies only, and only once both were made.
  const char* key = earlier ? "Copied " : "File ";
  // One look per name, so that a marker of many files reads in linear time.
  std::unordered_set<std::string> names;
  names.reserve(lines.size());
  for (std::size_t at = 5; at < lines.size(); ++at) {
    MarkedFile file;
    std::string rest;
    // The fields are cut from the right, since a name may hold spaces: "File a b.sec 1 00000001"
    // gives the CRC, then the size, then "a b.sec". A space at position 0 is ruled out because
    // `last - 1` would wrap round and search the whole line.
    const std::size_t last = lines[at].rfind(' ');
    const std::size_t middle =
        last == std::string::npos || last == 0 ? std::string::npos : lines[at].rfind(' ', last - 1);
    // A `middle` inside the key means a field is missing, as in "File 1 00000001", where it is 4
    // and the key is 5 long; the name's length below would wrap.
    if (!startsWith(lines[at], key, rest) || middle == std::string::npos || middle < std::strlen(key) ||
        !parseNumber(lines[at].substr(middle + 1, last - middle - 1), file.copy.size) ||
        !parseCrc(lines[at].substr(last + 1), file.copy.crc)) {
      throw damaged;
    }
    file.name = lines[at].substr(std::strlen(key), middle - std::strlen(key));
    // The name must stay within the folder, and the insert fails for a second spelling of a name
    // already listed.
    if (!isPlainPathComponent(file.name) || !names.insert(foldedName(file.name)).second) throw damaged;
    marker.files.push_back(std::move(file));
  }
  // Files come with the synchronisation files first; a marker copied names them.
  for (std::size_t at = 0; at < 2; ++at) {
    // A position is checked when a file stands there or when the state requires one, so an open
    // marker may have no files. The two names must match in letter case as well.
    if ((marker.files.size() > at || marker.state != State::Open) &&
        (marker.files.size() <= at || marker.files[at].name != kCopiedFiles[at])) {
      throw damaged;
    }
  }
  // An open marker with synch.dat alone passes the loop above, so it is refused here.
  if (marker.files.size() == 1 || (earlier && marker.files.size() > 2)) throw damaged;
  // Version 2 was open until its two copies were made, and then in place.
  if (earlier && marker.state == State::Open && !marker.files.empty()) marker.state = State::Copied;
  return marker;
}

// An empty result means no whole token line was found. Each of the four lines must have its line
// end, so a token cut short is not returned.
std::string MountMarker::tokenOf(const std::string& text) {
  // The head lines only: "MountMark <n>", "Task", "Computer", then "Token".
  std::string token;
  std::size_t at = 0;
  for (int line = 0; line < 4; ++line) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::string();
    const std::string whole = text.substr(at, end - at);
    std::string rest;
    if (line == 0 && !startsWith(whole, kMarkHeadPrefix, rest)) return std::string();
    // The Task and Computer lines are passed over unread; the token counts only on the fourth
    // line.
    if (line == 3 && (!startsWith(whole, "Token ", token) || !isToken(token))) return std::string();
    at = end + 1;
  }
  return token;
}

}  // namespace Pool
