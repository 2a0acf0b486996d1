#pragma once
// The locks of one thread in a lock table, and its encoded form,
// little-endian, fields back to back:
//   u32 process id, u32 thread id, u32 number of locks n, n lock entries.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "pool/lock_object.h"

namespace Pool {
namespace Locking {

class LockRecord {
 public:
  LockRecord() = default;
  LockRecord(std::uint32_t process, std::uint32_t thread) : processId(process), threadId(thread) {}
  LockRecord(const LockRecord&) = delete;
  LockRecord& operator=(const LockRecord&) = delete;

  // 12 bytes plus the sizes of the lock entries.
  std::size_t size() const;

  // Memory form: false when the buffer ends inside the record (`written`
  // or `bytesRead` count what was moved); an invalid lock type raises.
  bool write(void* buffer, std::size_t length, std::size_t& written) const;
  static bool read(const void* buffer, std::size_t length, std::size_t& bytesRead, std::unique_ptr<LockRecord>& record);
  // File form: failures raise std::runtime_error with the system's texts.
  void write(LockFileFields out) const;
  static std::unique_ptr<LockRecord> read(LockFileFields in);

  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
  std::list<std::unique_ptr<LockObject>> locks;  // in the order taken
};

}  // namespace Locking
}  // namespace Pool
