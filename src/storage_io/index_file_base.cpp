/*
 * Finishes, checks and renames files that start with an index header. commit fills the header from
 * the running CRC and writes it, the verify methods compare it with the file, and the static
 * functions edit single fields of the first block on disk through FirstBlock. That block lies
 * outside the data CRC, so such an edit needs no new checksum. A committed file gets its new
 * stored name before it is moved, so a failed move has to write the old name back; the batch form
 * extends this to a whole list with RenameRollBack.
 */
#include "storage_io/index_file_base.h"

#include <cstring>
#include <exception>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/settings.h"
#include "platform/coding.h"
#include "storage_io/file_error.h"
#include "storage_io/os_file.h"
#include "storage_io/rename_roll_back.h"
#include "storage_io/volume_helpers.h"

namespace {

constexpr int kFileModule = 54;
constexpr int kInformation = 4097;
constexpr std::uint32_t kBlock = IndexFileHeader::ROUNDED_SIZE;
// Verification messages are cut as the fixed buffer of the format did.
constexpr std::size_t kMessageLimit = 499;

// The code is set after construction, so callers can tell the failed checks apart by getErrVal
// without reading the text.
[[noreturn]] void raiseCorruption(const VFileName* name, unsigned code, const std::string& message) {
  FileCorruptionError error(name->c_str(), message.substr(0, kMessageLimit).c_str());
  error.setErrVal(code);
  throw error;
}

// Gives the name as the header stores it, without directories: C:\Data\task.idx becomes task.idx.
std::string namePart(const VFileName& name) {
  VFileName copy(name);
  return copy.GetPart(NAM_CODE_FILEPART);
}

// Logs step texts of the committed renames when "DebugFileOperations" is set.
class DebugLog {
 public:
  // The setting is read once per object, so a change in the middle of a rename does not switch
  // that object's logging.
  DebugLog() {
    unsigned int value = 0;
    sys_getconfignum("DebugFileOperations", &value, 0);
    on_ = value != 0;
  }
  unsigned flag() const { return on_ ? 1u : 0u; }
  void operator()(const std::string& text) const {
    if (on_) log_show(nullptr, kFileModule, kInformation, text);
  }

 private:
  bool on_ = false;
};

// Runs while the arguments of OsFile are evaluated, so the read-only attribute is dealt with
// before the open asks for write access. The returned reference belongs to `file`.
const std::string& madeWritable(const VFileName& file) {
  FileBase::makeFileWritable(file.c_str());
  return file.GetPath();
}

// An existing file opened for rewriting its first block in place (a
// missing one is not created: it would be left behind empty).
class FirstBlock {
 public:
  explicit FirstBlock(const VFileName& file)
      : file_(madeWritable(file), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, true) {}
  // Loads the whole block, so that write puts back the fields the caller did not change. Without
  // this call write would store zeros over them.
  void read() { file_.readAll(bytes, kBlock); }
  // Written and made durable, or raised: a rename relies on the new header.
  void write() {
    // read left the position at the end of the block, and writing there would overwrite data.
    file_.seek(static_cast<std::int64_t>(0), FILE_BEGIN);
    file_.writeAll(bytes, kBlock);
    // The close is explicit so that its failure reaches the caller. Afterwards the object cannot
    // write again.
    file_.close();
  }

  unsigned char bytes[kBlock] = {};

 private:
  OsFile file_;
};

}  // namespace

IndexFileBase::IndexFileBase() = default;

IndexFileBase::~IndexFileBase() = default;

void IndexFileBase::commit(bool flag, const char* newName) {
  if (getMode() != MODE_WRITE) throw FileError(getName()->c_str(), "Attempted to commit a file opened for reading.");
  // Comes before the header is filled, because the stored name is taken from getName. From here on
  // the object carries the new name although the file on disk still has the old one.
  if (newName) setName(VFileName(newName));
  header_.commitFlag = flag ? 1 : 0;
  // Raised before the signature is set and the block written, so the refused file does not become
  // an index file. A name of 39 characters fits, one of 40 does not.
  if (!header_.setFileName(namePart(*getName()))) {
    throw FileError(getName()->c_str(), "The file name is too long. Cannot commit the file.");
  }
  if (header_.getTaskIdentification().empty()) {
    FileError(getName()->c_str(), "task identification string not written to file").log();
  }
  header_.signature = IndexFileHeader::SIGNATURE;
  header_.headerSize = IndexFileHeader::SIZE;
  header_.version = IndexFileHeader::LATEST_VERSION;
  // Covers what was written up to this moment, so all data must be written before commit.
  header_.dataCrc = getRunningCrc();
  writeHeader(header_);
}

// The checks run from the most basic to the most costly and stop at the first that fails. A file
// with both a bad version and a wrong name therefore reports the version. The CRC comes last
// because it has to go through the data.
void IndexFileBase::verifyHeader(bool checkName, bool checkCrc) {
  readHeader();
  if (header_.signature != IndexFileHeader::SIGNATURE) {
    raiseCorruption(getName(), INVALID_SIGNATURE_ERROR,
                    VaultUtilities::formatMessage(
                        "The file does not appear to be a pool file. File header contains invalid signature (%u).",
                        header_.signature));
  }
  if (header_.version >= 10) {
    raiseCorruption(getName(), INVALID_VERSION_ERROR,
                    VaultUtilities::formatMessage("Can not recognize file header version (%d).", header_.version));
  }
  if (checkName && header_.getFileName() != namePart(*getName())) {
    raiseCorruption(getName(), MISMATCHING_FILE_NAME_ERROR,
                    VaultUtilities::formatMessage(
                        "Actual file name does not match internal (was the file renamed?), filename should be: %s",
                        header_.getFileName().c_str()));
  }
  if (checkCrc) {
    const std::uint32_t computed = getFileCrc(nullptr);
    if (computed != header_.dataCrc) {
      raiseCorruption(getName(), INVALID_CRC_ERROR,
                      VaultUtilities::formatMessage("File is corrupted, header and actual CRC mismatch. Expected 0x%X , got 0x%X",
                                                    header_.dataCrc, computed));
    }
  }
}

void IndexFileBase::verify(bool checkCrc) { verifyHeader(true, checkCrc); }

void IndexFileBase::verifyWithoutFileName(bool checkCrc) { verifyHeader(false, checkCrc); }

bool IndexFileBase::verify(int minimumVersion, bool checkCrc) {
  verify(checkCrc);
  // An old version is an answer and not an error: version 9 with a minimum of 10 gives false,
  // while a damaged file still raises from verify.
  return static_cast<int>(header_.version) >= minimumVersion;
}

void IndexFileBase::verifyTask(bool standalone, const std::string& guid, bool checkCrc) {
  verify(checkCrc);
  // A standalone task skips the id comparison but has already passed the checks of signature,
  // version and name.
  if (standalone) return;
  const std::string stored = header_.getTaskIdentification();
  if (guid != stored) {
    raiseCorruption(getName(), 4099,
                    VaultUtilities::formatMessage("This file has a bad task Id string (%s).", stored.c_str()));
  }
}

void IndexFileBase::rename(const VFileName& newName) {
  // Copied first, because commit changes the name of this object and the move still needs the path
  // the file has on disk.
  const VFileName oldName(*getName());
  commit(true, newName.c_str());
  close(true);
  // Reached only when the commit and the flushing close did not raise, so a failed flush leaves an
  // existing target in place.
  deleteFile(newName.c_str());
  if (!renameFile(oldName.c_str(), newName.c_str())) throw FileError(oldName.c_str(), "Could not rename file.");
}

bool IndexFileBase::isIndexFile(const char* path) {
  if (!path || !qo_FileExists(nullptr, path)) return false;
  try {
    // A plain FileBase reads from offset 0 and does not decode a header, which is what the raw
    // signature test needs. A file of three bytes gives a short read and therefore false.
    FileBase file;
    file.open(path, MODE_READ, HINT_SEQUENTIAL);
    unsigned char signature[4] = {};
    return file.read(signature, sizeof signature) == sizeof signature &&
           coding::get_le32(signature) == IndexFileHeader::SIGNATURE;
  } catch (...) {
    return false;
  }
}

bool IndexFileBase::isIndexFile(const std::string& path) { return isIndexFile(path.c_str()); }

bool IndexFileBase::isIndexFile(const VFileName& path) { return isIndexFile(path.c_str()); }

std::uint64_t IndexFileBase::changeFileNameInHeader(const VFileName& file, const VFileName& newName,
                                                    unsigned logFlag) {
  FirstBlock block(file);
  if (logFlag) log_show(kFileModule, kInformation, "Preparing new header for: %s", newName.c_str());
  block.read();
  const std::string name = namePart(newName).substr(0, IndexFileHeader::FILE_NAME_SIZE - 1);
  // The whole field is cleared first, so a shorter name leaves no tail of the old one and is
  // followed by a zero byte.
  std::memset(block.bytes + IndexFileHeader::FILE_NAME_OFFSET, 0, IndexFileHeader::FILE_NAME_SIZE);
  std::memcpy(block.bytes + IndexFileHeader::FILE_NAME_OFFSET, name.data(), name.size());
  if (logFlag) log_show(kFileModule, kInformation, "Writing new header for: %s", newName.c_str());
  block.write();
  // Taken from the block as read, not computed from the data.
  return coding::get_le32(block.bytes + IndexFileHeader::CRC_OFFSET);
}

void IndexFileBase::changeCommitedFileTaskGuid(const VFileName& file, const std::string& taskId) {
  // The area holds 45 bytes; a longer id would run past the header, and a
  // cut one would name another task.
  if (taskId.size() > IndexFileHeader::TASK_AREA_SIZE - 1) {
    throw FileError(file.c_str(), "The task identification string is too long for the file header.");
  }
  FirstBlock block(file);
  block.read();
  unsigned char* area = block.bytes + IndexFileHeader::TASK_AREA_OFFSET;
  // The rest of an older, longer id is cleared: a shorter id copied over it
  // would otherwise run on into its tail.
  const std::size_t oldLength = strnlen(reinterpret_cast<const char*>(area), IndexFileHeader::TASK_AREA_SIZE);
  // With a stored id of 38 characters and a new one of 7, the 31 bytes from offset 7 on are
  // cleared. strnlen keeps the search inside the area when it holds no zero byte.
  if (oldLength > taskId.size()) std::memset(area + taskId.size(), 0, oldLength - taskId.size());
  std::memcpy(area, taskId.data(), taskId.size());
  block.write();
}

void IndexFileBase::renameCommitedFile(const VFileName& from, const VFileName& to) {
  const DebugLog debug;
  debug("Renaming Committed File: " + from.GetPath() + "\n\tto => " + to.GetPath());
  // A file that stays where it is gets its own name back, so it still verifies.
  const auto ownNameBack = [&from] {
    // Logs instead of raising, so that the caller sees the error that stopped the rename and not
    // one from the repair.
    try {
      changeFileNameInHeader(from, from, 0);
    } catch (const std::exception& error) {
      log_show(nullptr, kFileModule, 4099, std::string(error.what()));
    }
  };
  try {
    changeFileNameInHeader(from, to, debug.flag());
  } catch (const std::exception&) {
    // The failed rewrite may already have changed the block, so the old name is written here too.
    // The target has not been touched yet.
    ownNameBack();
    throw;
  }
  debug("Deleting pre-existing destination file: " + to.GetPath());
  // The target goes after the header rewrite succeeded. If the move then fails, this function does
  // not bring the target back; renameCommitedFiles parks it beforehand for that reason.
  deleteFile(to.c_str());
  debug("Finally Renaming: " + from.GetPath() + "\n\tto =>  " + to.GetPath());
  if (!renameFile(from.c_str(), to.c_str())) {
    ownNameBack();
    throw FileError(from.c_str(), "Could not rename file to its new name.");
  }
}

// Works through the pairs in order. `targets` needs at least as many entries as `sources`, since
// both are indexed by the size of `sources`.
void IndexFileBase::renameCommitedFiles(std::vector<VFileName>& sources, std::vector<VFileName>& targets) {
  const DebugLog debug;
  RenameRollBack rollBack;
  try {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const VFileName source = sources[i];
      const VFileName target = targets[i];
      debug("Renaming Committed File: " + source.GetPath() + "\n\tto => " + target.GetPath());
      std::string parked;
      if (exists(target.GetPath())) {
        debug("destination file already exists. Will save until move success...");
        parked = parkExistingTarget(sources[i], target.GetPath(), false);
        debug("Saving destination as: " + parked);
      }
      // Recorded before the move, so that a failure in renameCommitedFile finds the parked file
      // already known to the rollback. The parked path stays empty when there was no target.
      rollBack.parked(target.GetPath(), parked);
      debug("renameCommittedFile: " + source.GetPath() + "\n\tto => " + target.GetPath());
      renameCommitedFile(source, target);
      // Recorded only after the move succeeded, so the pair that failed is not moved back. The
      // step keeps its own copies of both names, and goes through renameCommitedFile so that the
      // stored name returns with the file. It reports failure as false instead of raising out of
      // the rollback.
      rollBack.moved(
          [source, target] {
            try {
              renameCommitedFile(target, source);
              return true;
            } catch (const std::exception&) {
              return false;
            }
          },
          source.GetPath());
    }
  } catch (const std::exception& error) {
    debug("Rolling back...");
    rollBack.run(error, [&debug](const std::string& text) { debug(text); });
    debug("Mitigating errors...");
    throw;
  }
  debug("Proceeding normally...");
  // The old targets are given up only when the last pair has moved; until then each of them may be
  // needed again.
  rollBack.discardParked();
}
