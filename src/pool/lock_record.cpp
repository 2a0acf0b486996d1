/*
 * Stores and reads a record of one thread's locks: process id, thread id, a count, then that many
 * lock entries back to back. The entries are left to LockObject, so the record needs no knowledge
 * of their lengths. The memory form returns false on a short buffer and the file form raises
 * std::runtime_error.
 */
#include "pool/lock_record.h"

#include <stdexcept>

namespace Pool {
namespace Locking {

std::size_t LockRecord::size() const {
  // The three leading fields take 12 bytes; with a pool system lock and a safeset lock the total
  // is 12 + 8 + 12 = 32.
  std::size_t total = 12;
  for (const auto& lock : locks) total += lock->size();
  return total;
}

bool LockRecord::write(void* buffer, std::size_t length, std::size_t& written) const {
  auto* bytes = static_cast<unsigned char*>(buffer);
  written = 0;
  const std::uint32_t head[3] = {processId, threadId, static_cast<std::uint32_t>(locks.size())};
  for (std::uint32_t field : head) {
    // written never passes length, so the subtraction cannot wrap.
    if (length - written < 4) return false;
    coding::put_le32(bytes + written, field);
    written += 4;
  }
  for (const auto& lock : locks) {
    std::size_t used = 0;
    const bool whole = lock->write(bytes + written, length - written, used);
    // Added before the test, so written also counts the whole fields of an entry that did not fit.
    written += used;
    if (!whole) return false;
  }
  return true;
}

bool LockRecord::read(const void* buffer, std::size_t length, std::size_t& bytesRead,
                      std::unique_ptr<LockRecord>& record) {
  record.reset();
  coding::ByteReader in(buffer, length);
  auto made = std::make_unique<LockRecord>();
  std::uint32_t count = 0;
  const bool head = in.try_le(&made->processId) && in.try_le(&made->threadId) && in.try_le(&count);
  bytesRead = in.position();
  if (!head) return false;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  // The count is outside input: entries are read until it or the bytes run out.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::unique_ptr<LockObject> lock;
    std::size_t used = 0;
    const bool whole = LockObject::read(bytes + bytesRead, length - bytesRead, used, lock);
    bytesRead += used;
    if (!whole) return false;
    made->locks.push_back(std::move(lock));
  }
  // Handed over only once all entries are read; a short buffer or an exception for an unknown type
  // leaves record null.
  record = std::move(made);
  return true;
}

void LockRecord::write(LockFileFields out) const {
  if (!out.put(processId)) throw std::runtime_error("Failed to write process id of the record.");
  if (!out.put(threadId)) throw std::runtime_error("Failed to write thread id of the record.");
  if (!out.put(static_cast<std::uint32_t>(locks.size()))) {
    throw std::runtime_error("Failed to write the numbers of object lock records.");
  }
  for (const auto& lock : locks) lock->write(out);
}

std::unique_ptr<LockRecord> LockRecord::read(LockFileFields in) {
  auto record = std::make_unique<LockRecord>();
  std::uint32_t count = 0;
  if (!in.get(record->processId)) {
    throw std::runtime_error("Failed to read process id of the record. Invalid pool lock file.");
  }
  if (!in.get(record->threadId)) {
    throw std::runtime_error("Failed to read thread id of the record. Invalid pool lock file.");
  }
  if (!in.get(count)) throw std::runtime_error("Failed to read the numbers of lock records. Invalid pool lock file.");
  // An exception from any entry discards the record with the locks read so far, so a caller does
  // not get a partial one.
  for (std::uint32_t i = 0; i < count; ++i) record->locks.push_back(LockObject::read(in));
  return record;
}

}  // namespace Locking
}  // namespace Pool
