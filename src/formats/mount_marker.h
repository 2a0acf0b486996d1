#pragma once
// Pool::MountMarker: the vault's half of a mount's proof, "mount.mark" in
// the synchronisation folder of the task being mounted, with what it names
// of each file (Pool::CopiedFile, Pool::MarkedFile). It lives beside the
// synchronisation set, so that whatever makes a set in a folder can read
// it (one folder, one owner).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Pool {

// What a mount copied of a synchronisation file: its size and CRC-32.
struct CopiedFile {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;

  bool operator==(const CopiedFile& other) const { return size == other.size && crc == other.crc; }
  bool operator!=(const CopiedFile& other) const { return !(*this == other); }

  // What the file `windowsPath` is now: its size and its CRC (as
  // FileBase::getFileCrc gives it). It is opened for reading only, so that
  // a drive that takes no more changes still tells it; a file that is not
  // there, a link or no regular file is no such copy. A read that fails
  // raises std::runtime_error.
  static std::optional<CopiedFile> of(const std::string& windowsPath);
};

// A file that a mount places in a task's synchronisation folder, as placed.
struct MarkedFile {
  std::string name;
  CopiedFile copy;
};

// "mount.mark" is written (durably) before anything is put in the folder,
// and it names every file the mount places there (each with its size and
// CRC) before the file takes its name, so that whatever lies there and
// matches it is provably that mount's: a failed or abandoned mount's
// copies are told from another task's files by it alone. The copies are
// made under hidden names of the mount's own (`temporaryName`) and then
// take their names. States: "open" (the copies under way, or not begun),
// "copied" (every file in place: the task row may follow), "done" (the
// mount whole). A plan takes up an existing task only when the task's
// marker is copied and holds the plan's token; beside a marker done, the
// run of that plan only removes plan and marker. Text lines:
// "MountMark 3", "Task <GUID>", "Computer <id>", "Token <token>",
// "State open|copied|done", then "File <name> <size> <CRC>" for each file
// (CRC as in the end line): none, or synch.dat and synch.mir first and then
// the secondary index files; then the end line (MountText). A marker
// copied or done names its files, no two of them one name letter case
// aside. The form of version 2 ("State open|done" and the two
// synchronisation files as "Copied <name> <size> <CRC>") is still read.
struct MountMarker {
  static const char* const FILE_NAME;                  // "mount.mark"
  static constexpr std::size_t LARGEST = 1024 * 1024;  // bytes

  // Copied: every file below is in place; Done: the mount is whole.
  enum class State { Open, Copied, Done };

  std::string taskGuid;
  std::uint32_t computerId = 0;
  std::string token;
  State state = State::Open;
  std::vector<MarkedFile> files;  // synch.dat, synch.mir, then the ".sec" files

  // The file of that name (letter case aside) the marker names, or none.
  const CopiedFile* placed(const std::string& name) const;
  // The hidden name a copy of `name` (a name of at most 255 bytes) has
  // until it is in place: ".mount-<token>-<name>.part" while that fits a
  // name of 255 bytes, as earlier builds named every copy; for a longer
  // name ".mount-<token>=<SHA-256 of the name, letter case aside>.part".
  static std::string temporaryName(const std::string& token, const std::string& name);
  // Whether `name` is such a hidden name (of either form) of the mount
  // whose token is `token`, or of any mount.
  static bool isTemporaryOf(const std::string& token, const std::string& name);
  static bool isTemporary(const std::string& name);
  // Two of `names` that are one name letter case aside, the first such
  // pair found; none when every name is its own. A marker cannot name both,
  // and a folder of Windows holds one of them only.
  static std::optional<std::pair<std::string, std::string>> caseTwins(const std::vector<std::string>& names);

  std::string text() const;
  // Raises std::runtime_error when the text is not a whole marker of this
  // version or of version 2.
  static MountMarker parse(const std::string& text);
  // The token of a marker text whose head and "Token" line are whole, even
  // when the rest of it cannot be parsed; empty when there is none. A run
  // knows its own marker by it alone.
  static std::string tokenOf(const std::string& text);
};

}  // namespace Pool
