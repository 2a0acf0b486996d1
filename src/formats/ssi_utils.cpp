/*
 * Names, measures, truncates and deletes the files of a safeset that is stored as a numbered
 * group: the first ends in .SSI, the continuations in .S02, .S03 and so on. Names are built from a
 * base (prefix, eight-digit safeset number, ".S") plus a member suffix, and numbers are read back
 * from the text after the last dot. Errors found here go through fail, which logs and raises.
 * Offset arithmetic leaves out the header at the start of each continuation. The function objects
 * at the end take one path or number per call and gather results in members or in the caller's
 * variables.
 */
#include "formats/ssi_utils.h"

#include <cctype>
#include <stdexcept>

#include "foundation/error.h"
#include "logging/log_show.h"
#include "platform/file_types.h"
#include "platform/last_error.h"
#include "storage_io/file_base.h"
#include "storage_io/file_commands.h"
#include "storage_io/file_services.h"
#include "storage_io/path_helpers.h"
#include "storage_io/volume_helpers.h"

namespace SsiUtils {

namespace {

using VaultUtilities::formatMessage;

constexpr int kModule = 1;
constexpr int kMessageInformation = 4097;
constexpr int kMessageError = 4099;
// The largest number that fits the eight digits of a file name.
constexpr std::uint32_t kLargestSafeset = 99999999;
constexpr std::uint32_t kLargestSequence = 65535;
constexpr std::uint32_t kLargestNumber = 0xFFFFFFFFu;

// Logs before raising, so the text is on record even if a caller swallows the exception.
[[noreturn]] void fail(const std::string& text) {
  log_show(nullptr, kModule, kMessageError, text);
  throw std::runtime_error(text);
}

// Only `text` is converted, so `upper` must be given in upper case. The final test rejects
// different lengths: "SIX" against "SI" leaves the loop at 2 with a character to spare.
bool equalsNoCase(const std::string& text, const char* upper) {
  std::size_t i = 0;
  for (; i < text.size() && upper[i]; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
  return i == text.size() && !upper[i];
}

// The leading decimal digits of `text` from `at`; false without any, or
// when they stand for more than `ceiling`.
bool leadingNumber(const std::string& text, std::size_t at, std::uint32_t ceiling, std::uint32_t& value) {
  // The 64-bit sum cannot overflow: digits stop being added once it passes the ceiling, which is
  // at most 32 bits wide. The remaining digits are still skipped, and the excess makes the result
  // false. `value` is written even then, so callers must look at the result first.
  std::uint64_t number = 0;
  std::size_t i = at;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    if (number <= ceiling) number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
  value = static_cast<std::uint32_t>(number);
  return i > at && number <= ceiling;
}

// True for an empty text as well, since no character contradicts it.
bool allDigits(const std::string& text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The member suffix: the text after the last "." and the character after it
// ("SI" of ".SSI", "02" of ".S02"); false when there is no ".".
bool sequenceText(const std::string& path, std::string& text) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  // A path that ends in the dot gives an empty text and still counts as having a suffix. The
  // character right after the dot is skipped without being checked.
  text = dot + 2 <= path.size() ? path.substr(dot + 2) : std::string();
  return true;
}

// Two digits are a minimum, not a limit: 2 gives "02", 100 gives "100".
std::string memberSuffix(std::uint32_t sequence) {
  return sequence == 1 ? std::string("SI") : formatMessage("%02u", sequence);
}

std::string groupBase(const std::string& prefix, std::uint32_t safeset) {
  return prefix + formatMessage("%08u.S", safeset);
}

// The data a member holds: a continuation's first 32768 bytes are not data.
std::int64_t dataSize(std::int64_t size, std::uint32_t sequence) {
  // With the 32768-byte header, a continuation of 40000 bytes holds 7232 bytes of data, and one no
  // larger than the header holds none, never a negative amount.
  if (sequence == 1) return size;
  return size > kContinuationHeader ? size - kContinuationHeader : 0;
}

}  // namespace

std::string MakeSsiFileName(const std::string& prefix, std::uint32_t safeset, std::uint32_t sequence) {
  if (sequence == 1) return prefix + formatMessage("%08u.SSI", safeset);
  return prefix + formatMessage("%08u.S%02u", safeset, sequence);
}

std::string GetSsiExportedToken(std::uint32_t safeset) { return formatMessage("%08u.%s", safeset, "EOS"); }

// The caller's own string goes to AddTrailingSlash, so a slash added there stays in it after the
// call.
bool SsiExportedTokenExists(std::string& directory, std::uint32_t safeset) {
  AddTrailingSlash(directory);
  return qo_FileExists(nullptr, (directory + GetSsiExportedToken(safeset)).c_str());
}

// Reads the digits that follow the last backslash, or those at the start if there is none:
// "D:\x\00000012.SSI" gives 12. Zero, no digits, or more than 99999999 raises.
std::uint32_t safesetNumberFromFileName(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  std::uint32_t value = 0;
  if (!leadingNumber(path, slash == std::string::npos ? 0 : slash + 1, kLargestSafeset, value) || value < 1) {
    fail(formatMessage("could not determine safeset number from file: %s", path.c_str()));
  }
  return value;
}

std::uint32_t ssiNumberFromFileName(const std::string& path) {
  std::string text;
  std::uint32_t value = 0;
  if (sequenceText(path, text)) {
    if (equalsNoCase(text, "SI")) return 1;
    // Numbers start at 2 because member 1 is spelled "SI"; ".S01" is therefore refused. Only
    // leading digits count, so text after them is ignored.
    if (leadingNumber(text, 0, kLargestNumber, value) && value >= 2) return value;
  }
  fail(formatMessage("could not determine ssi sequence for file: %s", path.c_str()));
}

std::int64_t getFileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!FileServices().__GetFileAttributesEx(path.c_str(), GetFileExInfoStandard, &data)) {
    fail(formatMessage("could not get file status information for: %s", path.c_str()));
  }
  // The high half is widened to 64 bits before the shift; shifting the 32-bit value by 32 would be
  // undefined.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
}

bool deleteFile(const std::string& path) {
  log_show(nullptr, kModule, kMessageInformation, formatMessage("deleting %s", path.c_str()));
  if (FileServices().__DeleteFile(path.c_str())) return true;
  // A read-only file is made writable first.
  return FileBase::deleteFile(path.c_str());
}

// Cuts the file down to `length` bytes. A file that is empty or already shorter is left as it is,
// without an error. Each step records its failure as text instead of raising, so the handle is
// closed before fail is called at the end.
void TruncateFile(const std::string& path, std::int64_t length) {
  const auto failure = [&path](const char* step, DWORD error) {
    return formatMessage("failed to truncate file (%s) : %s (error: %d)", step, path.c_str(), static_cast<int>(error));
  };
  FileServices files;
  FileServicesHandle handle;
  bool open = false;
  std::string text;
  try {
    handle = files.__CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                FileServicesHandle());
    open = handle && static_cast<void*>(handle) != INVALID_HANDLE_VALUE;
    LARGE_INTEGER size{};
    if (!open) {
      text = failure("open", GetLastError());
    } else if (!files.__GetFileSizeEx(handle, &size)) {
      text = failure("physical size", GetLastError());
    } else if (size.QuadPart > 0 && size.QuadPart >= length) {
      // The position is passed as two 32-bit halves: 0x100000005 becomes high 1 and low 5.
      LONG high = static_cast<LONG>(length >> 32);
      // INVALID_SET_FILE_POINTER can also be the valid low half of a position, so only a nonzero
      // last error tells a real failure. Clearing it first keeps an older error from being
      // mistaken for one.
      SetLastError(0);
      if (files.__SetFilePointer(handle, static_cast<LONG>(length & 0xFFFFFFFF), &high, FILE_BEGIN) ==
              INVALID_SET_FILE_POINTER &&
          GetLastError() != 0) {
        text = failure("seek", GetLastError());
      } else if (!files.__SetEndOfFile(handle)) {
        text = failure("EOF", GetLastError());
      }
    }
  } catch (...) {
    text = failure("Unknown exception caught!", GetLastError());
  }
  if (open) {
    const bool closed = files.__CloseHandle(handle);
    // A failed close is reported only if nothing failed earlier, so the first cause is kept.
    if (!closed && text.empty()) text = failure("close", GetLastError());
  }
  if (!text.empty()) fail(text);
}

// Lists the members present on disk, the first file ahead of the continuations in rising order.
// Gaps are not reported; SsiFileGroupVerifier has the checks for those.
std::vector<std::string> getSsiFileGroup(std::string directory, std::uint32_t safeset) {
  AddTrailingSlash(directory);
  std::vector<std::string> names;
  FileCommands::getRemoteFileList(directory, formatMessage("%08u.S*", safeset), names);
  bool first = false;
  // The set both sorts the numbers and merges names that stand for the same one, such as ".S2" and
  // ".S02".
  std::set<std::uint32_t> continuations;
  for (const std::string& name : names) {
    std::string text;
    // The wildcard lets other endings through. Those that are neither "SI" nor all digits are
    // passed over, while a digit ending without a valid number raises in ssiNumberFromFileName.
    if (!sequenceText(name, text)) continue;
    if (equalsNoCase(text, "SI")) {
      first = true;
    } else if (allDigits(text)) {
      continuations.insert(ssiNumberFromFileName(name));
    }
  }
  // Paths are rebuilt from the directory and the number, so they have one spelling whatever case
  // the listing used.
  const std::string base = groupBase(directory, safeset);
  std::vector<std::string> group;
  if (first) group.push_back(base + memberSuffix(1));
  for (std::uint32_t n : continuations) group.push_back(base + memberSuffix(n));
  return group;
}

// Produces names without looking at the disk. From 1 to 3 they end in .SSI, .S02 and .S03; `last`
// may be at most 65535.
std::vector<std::string> MakeSortedSsiFileGroup(const std::string& prefix, std::uint32_t safeset, int first, int last) {
  if (first < 1 || last < first || last > static_cast<int>(kLargestSequence)) {
    fail(formatMessage("attempting to generate inconsistent SSI file sequence:  %d  to  %d", first, last));
  }
  const std::string base = groupBase(prefix, safeset);
  std::vector<std::string> names;
  for (int sequence = first; sequence <= last; ++sequence)
    names.push_back(base + memberSuffix(static_cast<std::uint32_t>(sequence)));
  return names;
}

// Accepts a complete group in any order and returns it sorted; an empty list gives an empty
// result. A missing first file, a gap or a repeated number raises.
std::vector<std::string> SortSsiFileGroup(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  // Lowest stays 0 unless the first file is there, so a group without it
  // never passes the count.
  std::uint32_t lowest = 0;
  std::uint32_t highest = 0;
  std::set<std::uint32_t> seen;
  for (const std::string& path : paths) {
    std::string text;
    // Stays 1 for the first file, so that it counts toward `highest` and `seen` like the others.
    std::uint32_t number = 1;
    const bool first = sequenceText(path, text) && equalsNoCase(text, "SI");
    if (first) {
      lowest = 1;
    } else if (!leadingNumber(text, 0, kLargestNumber, number) || number < 2) {
      fail(formatMessage("could not determine ssi sequence for file: %s", path.c_str()));
    } else if (number < lowest) {
      lowest = number;
    }
    if (number > highest) highest = number;
    seen.insert(number);
  }
  // A name given twice would let the count pass with a member missing.
  if (paths.size() != static_cast<std::size_t>(highest - lowest) + 1 || seen.size() != paths.size()) {
    fail("inconsistent ssi sequence given for sorting");
  }
  const std::string& first = paths.front();
  // Keeps everything up to and including the "S" after the dot. The results all take this base
  // from the first path given, so the paths should share one directory and safeset.
  const std::string base = first.substr(0, first.rfind('.') + 2);
  std::vector<std::string> sorted;
  for (std::uint32_t n = lowest; n <= highest; ++n) sorted.push_back(base + memberSuffix(n));
  return sorted;
}

std::vector<std::string> RemoveEmptySsiFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& path : paths)
    if (getFileSize(path) > kContinuationHeader) kept.push_back(path);
  return kept;
}

// Finds the member that holds a place in the group's data, walking from the first file and adding
// up data sizes. A place exactly at the end of a member belongs to that member, not the next.
// False means the offset is negative, a file is missing before the place is reached, or the search
// limit is hit; the outputs are then not a valid position.
bool CalculateSsiFileSequenceNumberFromOffset(const std::string& base, std::int64_t offset, std::uint32_t& sequence,
                                              std::int64_t& inFileOffset) {
  sequence = 1;
  inFileOffset = 0;
  if (offset == 0) return true;
  // No file of the group holds a place before its start.
  if (offset < 0) return false;
  inFileOffset = offset;
  const std::string firstFile = base + memberSuffix(1);
  if (!qo_FileExists(nullptr, firstFile.c_str())) return false;
  std::int64_t total = getFileSize(firstFile);
  if (total >= offset) return true;
  for (sequence = 2; sequence <= kLargestSequence - 1; ++sequence) {
    const std::string file = base + memberSuffix(sequence);
    if (!qo_FileExists(nullptr, file.c_str())) return false;
    const std::int64_t data = dataSize(getFileSize(file), sequence);
    if (total + data >= offset) {
      // The result counts from the start of the member's data, without its header. If the first
      // file has 100000 bytes and .S02 holds 50000 of data, offset 150000 gives sequence 2 and
      // 50000.
      inFileOffset = offset - total;
      return true;
    }
    total += data;
  }
  return false;
}

// Collects into a set, so paths may come in any order and repeats are harmless. Call it for the
// whole group before splitting.
void SsiFileGroupVerifier::operator()(const std::string& path) { m_group.insert(ssiNumberFromFileName(path)); }

// Divides the collected numbers at n, with n itself going left if withN is set and right
// otherwise. The two checks below read this result, so they need a split first. For {1, 2, 3, 4}
// and n = 3 with withN, left is {1, 2, 3} and right is {4}.
void SsiFileGroupVerifier::splitSsiSequence(std::uint32_t n, bool withN) {
  m_left.clear();
  m_right.clear();
  m_split = withN;
  for (std::uint32_t number : m_group) {
    if (number < n || (withN && number == n)) {
      m_left.insert(number);
    } else {
      m_right.insert(number);
    }
  }
}

namespace {

bool withoutGaps(const std::set<std::uint32_t>& numbers) {
  // The set is sorted and free of repeats, so first to last spans exactly the count when nothing
  // is missing: {2, 3, 5} spans 4 but has 3 members. The empty test must come first, as begin and
  // rbegin need an element.
  return numbers.empty() || *numbers.rbegin() - *numbers.begin() + 1 == numbers.size();
}

}  // namespace

// The left part must exist, be unbroken and end in n. After a split without n on the left, the
// matching argument is therefore the number before the split point.
bool SsiFileGroupVerifier::isLeftSsiSequenceOk(std::uint32_t n) const {
  return !m_left.empty() && withoutGaps(m_left) && *m_left.rbegin() == n;
}

bool SsiFileGroupVerifier::isRightSsiSequenceOk(std::uint32_t n) const {
  // The right part has to start at n only if the split left n there. If n went left, the right
  // part may even be empty, as when n is the last member.
  if (!m_split && (m_right.empty() || *m_right.begin() != n)) return false;
  return withoutGaps(m_right);
}

SsiFileDeleter::SsiFileDeleter(const std::string& prefix, std::uint32_t safeset) : m_base(groupBase(prefix, safeset)) {}

void SsiFileDeleter::operator()(std::uint32_t sequence) const { deleteFile(m_base + memberSuffix(sequence)); }

// Keeps pointers to the caller's variables, so copies of the object, as std::for_each makes, add
// to the same total. Both variables must outlive it.
SsiFileSizeCalculator::SsiFileSizeCalculator(std::int64_t& total, std::int64_t& last) : m_total(&total), m_last(&last) {
  *m_total = 0;
}

void SsiFileSizeCalculator::operator()(const std::string& path) {
  const std::int64_t size = getFileSize(path);
  // Such a file is skipped without a log line, and both the total and the last size keep their
  // values.
  if (size < kContinuationHeader) return;
  std::string extension;
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos) extension = path.substr(dot + 1);
  *m_last = equalsNoCase(extension, "SSI") ? size : size - kContinuationHeader;
  log_show(nullptr, kModule, kMessageInformation,
           formatMessage("%s   :   %lld Bytes", path.c_str(), static_cast<long long>(*m_last)));
  *m_total += *m_last;
}

// Feed the paths in rising sequence order. Afterwards `found` is the member that holds the offset,
// or -1 if none does, and `total` is the data that lies before it.
SsiFileNumberFromOffset::SsiFileNumberFromOffset(int& found, std::int64_t offset, std::int64_t& total)
    : m_offset(offset), m_total(&total), m_found(&found) {
  *m_found = -1;
  *m_total = 0;
}

void SsiFileNumberFromOffset::operator()(const std::string& path) {
  // Once a member is found the later paths change nothing, so the whole list can be passed.
  if (*m_found != -1) return;
  const std::uint32_t sequence = ssiNumberFromFileName(path);
  // With 80 bytes in the first file, 50 of data in .S02 and offset 100, the first call moves the
  // total to 80; the second reaches 130, so found becomes 2 and the total stays 80.
  const std::int64_t tentative = *m_total + dataSize(getFileSize(path), sequence);
  if (tentative < m_offset) {
    *m_total = tentative;
  } else {
    *m_found = static_cast<int>(sequence);
  }
}

}  // namespace SsiUtils
