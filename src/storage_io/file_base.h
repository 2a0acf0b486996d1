#pragma once
// FileBase: a data file of the vault opened by path with an access mode and
// an optimizer hint, read and written sequentially through an OsFile (and
// so through the file services and their caches). Every failure of an open
// file surfaces as FileError naming the file. A FileBase is used by one
// thread at a time; it owns its OsFile.
//
// Its static members are the file utilities of the whole system: existence,
// attributes, deletion, renames, copies through a temporary name, staged
// replacement through ".new" and ".old", batch renames with roll-back, file
// times and whole-file CRCs. The first group (getFileAttributes to
// copyFile) logs under module 54 and returns false; the staged and batch
// renames and the file-time calls raise.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include "foundation/file_name.h"
#include "platform/file_types.h"

class OsFile;

namespace Pool {
class InterruptChecker;
}

class FileBase : private boost::noncopyable {
 public:
  enum AccessMode {
    MODE_CLOSED = 0,
    MODE_READ = 1,
    MODE_WRITE = 2,           // a new file; an existing one is truncated
    MODE_WRITE_EXISTING = 3,  // into an existing file; held as MODE_WRITE once open
  };
  // 0 no hint, 1 sequential, any other value random access.
  enum OptimizerHint {
    HINT_NONE = 0,
    HINT_SEQUENTIAL = 1,
    HINT_RANDOM = 2,
  };

  static const char* const NEW_FILE_EXTENSION;              // ".new"
  static const char* const BACKUP_FILE_EXTENSION;           // ".old"
  static const char* const PROGRESS_BACKUP_FILE_EXTENSION;  // ".incomplete_old"
  static constexpr std::uint32_t CRC_BUFFER_SIZE = 65536;

  FileBase();
  // Closes as close(true) does; logs instead of raising.
  virtual ~FileBase();

  // Builds the name and calls the VFileName form through its slot.
  virtual void open(const char* path, AccessMode mode, OptimizerHint hint);
  virtual void open(const VFileName* name, AccessMode mode, OptimizerHint hint);
  virtual void close(bool flush);
  // Fewer bytes than asked only at the end of the file.
  virtual unsigned int read(void* buffer, unsigned int length);
  // Writes all bytes; returns the length.
  virtual unsigned int write(const void* data, unsigned int length);
  virtual std::uint64_t tell();
  virtual void seek(std::uint64_t position);
  virtual bool isOpened() const;

  const VFileName* getName() const { return &name_; }
  std::uint64_t getPhysicalSize() const { return physicalSize_; }

  // The CRC register (kind 1, started at 0xFFFFFFFF, not inverted) of the
  // data as this object reads it; the checker, when given, is asked before
  // every 64 KiB read and may end the pass by raising.
  std::uint32_t getFileCrc(Pool::InterruptChecker* checker);

  static bool exists(const char* path);
  static bool exists(const std::string& path);
  // "Is it there?" where a deletion, a sweep or an overwrite may follow
  // "no": false only when the name is absent (ERROR_FILE_NOT_FOUND,
  // ERROR_PATH_NOT_FOUND: ENOENT, ENOTDIR). A name that cannot be looked at
  // (a damaged inode, a passing error) raises FileServicesError naming it
  // with the error.
  static bool isThere(const std::string& path);
  // A missing file or path gives true with attributes 0.
  static bool getFileAttributes(const char* path, DWORD& attributes);
  static bool makeFileWritable(const char* path);
  // A missing file counts as deleted.
  static bool deleteFile(const char* path);
  static bool renameFile(const char* from, const char* to);
  // Moves `fileName` between two directories; without `overwrite` an
  // existing target is left alone and counts as success.
  static bool renameFile(const char* fileName, const char* fromDirectory, const char* toDirectory, bool overwrite);
  // Copies to the target's path + ".incomplete_old" and moves that onto the
  // target, so the target never holds a partial copy.
  static bool copyFile(const std::string& from, const std::string& to, bool failIfExists);
  // Replaces `target` by `newFile`, keeping the old target as `backup`.
  static void stagedRename(const char* newFile, const char* target, const char* backup);
  // Replaces `target` by target + ".new" through target + ".old".
  static void stagedRename(const char* target);
  // Moves each source onto the target of the same index: all or none. On a
  // failure the moved sources go back and the old targets are restored.
  static void batchRename(std::vector<VFileName>& sources, std::vector<VFileName>& targets);
  static FILETIME getLastWriteTime(const std::string& path);
  static void setFileTime(const std::string& path, FILETIME time);
  static std::uint32_t getFullFileCRC(const std::string& path);

  // " OS reports: (<error>) <system text>" after `prefix`, for the calling
  // thread's last error.
  static std::string lastOsErrorText(const char* prefix);

  // For tests: called with a step name after each step of stagedRename.
  static void setStagedRenameStepHook(const std::function<void(const char* step)>& hook);

 protected:
  virtual void flush();

  // The mode as held: 0 closed, 1 read, 2 write.
  AccessMode getMode() const { return mode_; }
  void setName(const VFileName& name) { name_ = name; }
  // The open file; raises FileError with `closedMessage` while closed.
  OsFile& openFile(const char* closedMessage);
  // Moves an existing `target` onto a new "RNM" temporary file in the
  // directory of `source`; the temporary's path. Raises Error, its text
  // followed by lastOsErrorText when `withOsText`.
  static std::string parkExistingTarget(VFileName& source, const std::string& target, bool withOsText);

 private:
  // Back to the closed state; the name stays.
  void release();
  [[noreturn]] void raiseOpenFailure(const std::exception& error);

  std::unique_ptr<OsFile> file_;
  AccessMode mode_ = MODE_CLOSED;
  VFileName name_;
  std::uint64_t physicalSize_ = 0;
};
