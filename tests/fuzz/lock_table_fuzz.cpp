// Fuzzes the pool lock tables as another process or a damaged disk could
// leave them ("data.locks" lies on storage; the shared view is written by
// every vault process). The first byte chooses what the rest is: 0 a lock
// entry, 1 a record, 2 a shared-memory view, 3 the file table, 4 a lock
// entry read field by field as from a file. Decoding gives records or an
// error, never a read past the input (the bytes sit in a buffer of their
// exact size); what decodes encodes back to the same bytes.

#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pool/file_lock_storage.h"
#include "pool/lock_record.h"
#include "pool/shared_memory_lock_storage.h"

namespace {

using fuzz_support::check;
using namespace Pool::Locking;
using Records = std::list<std::unique_ptr<LockRecord>>;

std::vector<unsigned char> encode(const LockObject& lock) {
  std::vector<unsigned char> out(lock.size());
  std::size_t written = 0;
  check(lock.write(out.data(), out.size(), written) && written == out.size());
  return out;
}

std::vector<unsigned char> encode(const LockRecord& record) {
  std::vector<unsigned char> out(record.size());
  std::size_t written = 0;
  check(record.write(out.data(), out.size(), written) && written == out.size());
  return out;
}

// The count and the records back to back.
std::vector<unsigned char> encode(const Records& records) {
  std::vector<unsigned char> out(4);
  coding::put_le32(out.data(), static_cast<std::uint32_t>(records.size()));
  for (const auto& record : records) {
    const std::vector<unsigned char> bytes = encode(*record);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

bool samePrefix(const std::vector<unsigned char>& encoded, const unsigned char* input, std::size_t size) {
  return encoded.size() <= size && std::memcmp(encoded.data(), input, encoded.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Exactly the bytes, on the heap: one byte more read is a report.
  const std::vector<unsigned char> input(data + 1, data + size);
  const unsigned char* bytes = input.data();
  const std::size_t length = input.size();
  try {
    switch (data[0] % 5) {
      case 0: {
        std::unique_ptr<LockObject> lock;
        std::size_t used = 0;
        if (LockObject::read(bytes, length, used, lock)) {
          check(used == lock->size() && samePrefix(encode(*lock), bytes, length));
          check(*LockObject::copy(*lock) == *lock);
          lock->toString();
        } else {
          check(!lock && used <= length);
        }
        break;
      }
      case 1: {
        std::unique_ptr<LockRecord> record;
        std::size_t used = 0;
        if (LockRecord::read(bytes, length, used, record)) {
          check(used == record->size() && samePrefix(encode(*record), bytes, length));
        } else {
          check(!record && used <= length);
        }
        break;
      }
      case 2: {
        Records records;
        SharedMemoryLockStorage::decodeView(bytes, length, records);
        std::vector<unsigned char> encoded = encode(records);
        // The view starts with its size, then the count and records.
        check(length >= 8 && samePrefix(encoded, bytes + 4, length - 4));
        break;
      }
      case 3: {
        Records records;
        FileLockStorage::decodeFile(bytes, length, "C:\\sync\\Locks\\data.locks", records);
        check(length == 0 ? records.empty() : samePrefix(encode(records), bytes, length));
        break;
      }
      default: {
        coding::ByteReader in(bytes, length);
        std::unique_ptr<LockObject> lock = LockObject::read(LockFileFields(in));
        check(in.position() == lock->size() && samePrefix(encode(*lock), bytes, length));
        break;
      }
    }
  } catch (const std::exception&) {
    // Refused: the form's error text.
  }
  return 0;
}
