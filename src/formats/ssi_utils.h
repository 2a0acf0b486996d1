#pragma once
// The files of a safeset's data: the first file "<prefix>%08d.SSI" (sequence
// 1) and continuations "<prefix>%08d.S%02d" (sequence 2 and up). The data
// runs through them in sequence order; each continuation starts with 32768
// bytes that are not data. Names are Windows path texts; files are reached
// through the file services.
//
// Failures raise std::runtime_error with the text after logging it as
// message 4099 of module 1, unless a function says otherwise. No state is
// kept; the function objects belong to their caller and are meant for a
// for-each over a group's paths in sequence order.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace SsiUtils {

// The bytes at the start of a continuation that are not data.
constexpr std::int64_t kContinuationHeader = 32768;

// ".SSI" for sequence 1, else ".S" and at least two digits (0 gives ".S00").
std::string MakeSsiFileName(const std::string& prefix, std::uint32_t safeset, std::uint32_t sequence);
// "%08d.EOS".
std::string GetSsiExportedToken(std::uint32_t safeset);
// Appends a backslash to `directory` when it lacks one, then tests whether
// the safeset's token exists there.
bool SsiExportedTokenExists(std::string& directory, std::uint32_t safeset);

// The leading digits of the file name (after the last backslash): 1 to 99999999.
std::uint32_t safesetNumberFromFileName(const std::string& path);
// The sequence from the text after the last "." and one character: "SI"
// (any case) is 1, else its leading digits, at least 2.
std::uint32_t ssiNumberFromFileName(const std::string& path);
// The file's size, through the file services.
std::int64_t getFileSize(const std::string& path);

// Deletes the file (logged first); false when it could not be deleted.
bool deleteFile(const std::string& path);
// Cuts the file to `length` bytes when it is longer; a file of length 0 or
// shorter is left alone.
void TruncateFile(const std::string& path, std::int64_t length);

// The group of safeset `safeset` in `directory` (a backslash is added when
// missing), listed by "%08d.S*" in any letter case: the first file when it
// is there, then the continuations in ascending order. Names whose suffix
// is neither "SI" nor digits are ignored.
std::vector<std::string> getSsiFileGroup(std::string directory, std::uint32_t safeset);
// Sequences `first` to `last` (1 <= first <= last <= 65535) on the base
// prefix + "%08d.S"; the disk is not asked.
std::vector<std::string> MakeSortedSsiFileGroup(const std::string& prefix, std::uint32_t safeset, int first, int last);
// The paths of one group in sequence order; raises when a member is not an
// SSI name or the sequences have a gap or lack the first file.
std::vector<std::string> SortSsiFileGroup(const std::vector<std::string>& paths);
// The paths whose file holds data (more than 32768 bytes), in the given order.
std::vector<std::string> RemoveEmptySsiFiles(const std::vector<std::string>& paths);
// The sequence and the offset within that file of data offset `offset` of
// the group with base `base` (prefix + "%08d.S"). False, raising nothing,
// when a file is missing or the offset lies past the group.
bool CalculateSsiFileSequenceNumberFromOffset(const std::string& base, std::int64_t offset, std::uint32_t& sequence,
                                              std::int64_t& inFileOffset);

// Collects a group's sequence numbers and checks a split of them.
class SsiFileGroupVerifier {
 public:
  SsiFileGroupVerifier() = default;
  void operator()(const std::string& path);
  // Numbers below n (and n itself when `withN`) go left, the others right.
  void splitSsiSequence(std::uint32_t n, bool withN);
  // Left: non-empty, without gaps, ending at n.
  bool isLeftSsiSequenceOk(std::uint32_t n) const;
  // Right: without gaps; unless split with n, also non-empty and starting at n.
  bool isRightSsiSequenceOk(std::uint32_t n) const;
  std::set<std::uint32_t> getLeftSsiSequence() const { return m_left; }
  std::set<std::uint32_t> getRightSsiSequence() const { return m_right; }

 private:
  std::set<std::uint32_t> m_group;
  std::set<std::uint32_t> m_left;
  std::set<std::uint32_t> m_right;
  bool m_split = false;
};

// Deletes the member of a sequence number.
class SsiFileDeleter {
 public:
  SsiFileDeleter(const std::string& prefix, std::uint32_t safeset);
  void operator()(std::uint32_t sequence) const;

 private:
  std::string m_base;
};

// Sums the data sizes of the files (logged one by one) into `total`;
// `last` is the size of the last file counted.
class SsiFileSizeCalculator {
 public:
  SsiFileSizeCalculator(std::int64_t& total, std::int64_t& last);
  void operator()(const std::string& path);

 private:
  std::int64_t* m_total;
  std::int64_t* m_last;
};

// Finds the sequence number of the file that holds data offset `offset`:
// `found` stays -1 until then; `total` is the data before that file.
class SsiFileNumberFromOffset {
 public:
  SsiFileNumberFromOffset(int& found, std::int64_t offset, std::int64_t& total);
  void operator()(const std::string& path);

 private:
  std::int64_t m_offset;
  std::int64_t* m_total;
  int* m_found;
};

}  // namespace SsiUtils
