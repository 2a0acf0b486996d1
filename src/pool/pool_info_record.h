#pragma once
// Pool::PoolInfoRecord: one 60-byte record of a mount directory's
// "mount.dat": a zero-terminated text of at most 51 characters (the task
// name in record 0, a pool GUID in the others), the format version and the
// location word, little-endian. "mount.dat" comes from elsewhere, so the
// checks of what it names live here too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/mount_marker.h"
#include "formats/record_container.h"

namespace Pool {

class PoolInfoRecord {
 public:
  static constexpr std::uint32_t SIZE = 60;
  static constexpr std::uint32_t TEXT_SIZE = 52;
  static constexpr std::uint32_t ONLINE_LOCATION = 0x10000;

  PoolInfoRecord();
  // A text of TEXT_SIZE characters or more raises std::length_error.
  PoolInfoRecord(const std::string& text, std::uint32_t version, std::uint32_t location);
  explicit PoolInfoRecord(const unsigned char* image);

  // A text area without its terminator raises std::runtime_error (the
  // record is damaged).
  std::string text() const;
  std::uint32_t version() const;
  std::uint32_t location() const;
  const unsigned char* data() const { return image_; }
  unsigned char* data() { return image_; }

  // Whether `name` can be one directory name: not empty, no separator, ':',
  // character Windows reserves or control character, and not ending in a
  // dot or blank, which Windows drops ("a." and "a " are "a"; "." and ".."
  // are no name).
  static bool isPlainPathComponent(const std::string& name);
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal digits, with or
  // without braces around it.
  static bool isGuidText(const std::string& text);
  // Whether two GUID texts name one GUID: braces and letter case aside (the
  // database gives a GUID back in its own spelling).
  static bool sameGuid(const std::string& one, const std::string& other);

 private:
  unsigned char image_[SIZE];
};

// What a mount index open for reading names, every record read and checked
// before anything is made of it: its header whole (CRC included), the task
// record there, its name a plain path component, the task GUID a GUID text
// and the name of every online pool a plain path component. Refusals raise
// std::runtime_error, a damaged file the file layer's error.
struct MountIndexContents {
  std::string taskName;
  std::string taskGuid;
  std::vector<PoolInfoRecord> pools;  // in file order, online or not
};
MountIndexContents readMountIndex(RecordContainer<PoolInfoRecord>& index);

// The plan of a mount under way, kept in the mount directory from before
// the mount's first change until the mount has ended, so that the next run
// knows a mount that a kill cut short and finishes it. The mount directory
// comes from elsewhere, so the plan is outside input: it is read only as a
// regular file of bounded size, and it takes up a task only together with
// the marker (formats/mount_marker.h) that the mount keeps on the vault's
// side. Text lines:
//   "MountPlan 2"
//   "Task <GUID>", "Computer <id>"  the task and the computer it goes under
//   "Token <token>"                 this mount's own random value (32
//                                   upper-case hexadecimal digits), which
//                                   the task's marker holds too
//   "TaskId <id>"                   the task row the mount made; 0 before
//   "Area <location path>"          the online location chosen for the
//                                   task's synchronisation files
//   "Pool <name>"                   each pool the mount added to the vault
//                                   database, in the order added
//   "End <lines> <CRC>"             as MountText seals it
// Numbers are written without leading zeros. A text cut anywhere or
// changed in any byte is no plan.
struct MountPlan {
  static const char* const FILE_NAME;  // "mount.plan"

  std::string taskGuid;
  std::uint32_t computerId = 0;
  std::string token;
  std::uint32_t taskId = 0;
  std::string synchArea;
  std::vector<std::string> addedPools;

  std::string text() const;
  // Raises std::runtime_error when the text is not a whole plan of this
  // version.
  static MountPlan parse(const std::string& text);
  // The most bytes a plan of a mount of `poolCount` pools may hold.
  static std::size_t largestSize(std::size_t poolCount);
};

}  // namespace Pool
