#pragma once
// TaskTransactionInterface: a logged rename and delete transaction over a
// task's files, implemented by the pool library. A writer asks it for a
// working name beside each file, writes there, and records that the working
// copy is to replace the file (or that a file is to go); nothing changes on
// disk until the owner commits. The slot order is the pool library's.

#include <cstdint>
#include <string>

class TaskTransactionInterface {
 public:
  virtual ~TaskTransactionInterface() = default;
  // The name (without directory) of the working copy of directory + fileName;
  // with `copyExisting` the file's contents are copied there first.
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
