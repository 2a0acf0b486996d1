#pragma once
// TaskTransactionInterface: a logged rename and delete transaction over a
// task's files, implemented by the pool library. A writer asks it for a
// working name beside each file, writes there, and records that the working
// copy is to replace the file (or that a file is to go); nothing changes on
// disk until the owner commits. The slot order is the pool library's.

#include <cstdint>
#include <stdexcept>
#include <string>

// Raised by getTempFile when the original could not be read (its reading
// failed, as a bad block makes it fail), as opposed to the copy not being
// written (a full disk): no working copy is left. A caller that keeps the
// file twice (a set's main and mirror) makes the copy from the other.
class UnreadableOriginal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TaskTransactionInterface {
 public:
  virtual ~TaskTransactionInterface() = default;
  // The name (without directory) of the working copy of directory + fileName,
  // whether or not the folder exists; with `copyExisting` the file's
  // contents are copied there first (UnreadableOriginal when the file
  // cannot be read).
  virtual std::string getTempFile(const std::string& directory, const std::string& fileName, bool copyExisting) = 0;
  virtual void commit() = 0;
  virtual void recordRename(std::uint64_t temporaryCrc, const std::string& temporaryPath, std::uint64_t originalCrc,
                            const std::string& originalPath) = 0;
  virtual void recordRename(const std::string& temporaryPath, const std::string& originalPath) = 0;
  virtual void recordDelete(const std::string& path, std::uint64_t crc) = 0;
  virtual void recordDelete(const std::string& path) = 0;
  virtual void playback() = 0;
  // recordRename for a working copy its writer has made durable itself,
  // contents and name: the commit flushes it no more. Where the
  // implementation cannot tell, it is flushed again.
  virtual void recordDurableRename(std::uint64_t temporaryCrc, const std::string& temporaryPath,
                                   std::uint64_t originalCrc, const std::string& originalPath) {
    recordRename(temporaryCrc, temporaryPath, originalCrc, originalPath);
  }
};
