/*
 * Stores locks and rebuilds them, either through LockFileFields, with failures raised as
 * exceptions, or in a memory buffer, with false when it is too short. Both forms put mode and type
 * ahead of the subclass field: the base class handles the first two, and the virtual fileWrite,
 * fileRead, memWrite and memRead handle the last. On reading, the stored type picks an empty
 * object from makeEmpty, which then reads its own field. Equality, copying, text and the hashing
 * of file names are built on the same few members.
 */
#include "pool/lock_object.h"

#include <stdexcept>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "storage_io/file_services.h"
#include "storage_io/volume_helpers.h"

namespace Pool {
namespace Locking {
namespace {

constexpr int kModule = 54;
constexpr int kTrace = 16385;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// One four-byte field of the memory form; false when it does not fit.
bool putField(void* buffer, std::size_t length, std::size_t& written, std::uint32_t value) {
  // Cleared before the length test, so a caller can add the count to its total after a failure
  // too.
  written = 0;
  if (length < 4) return false;
  coding::put_le32(buffer, value);
  written = 4;
  return true;
}

bool getField(const void* buffer, std::size_t length, std::size_t& bytesRead, std::uint32_t& value) {
  bytesRead = 0;
  if (length < 4) return false;
  value = coding::get_le32(buffer);
  bytesRead = 4;
  return true;
}

}  // namespace

bool LockFileFields::get(std::uint32_t& value) {
  if (bytes_) return bytes_->try_le(&value);
  unsigned char field[4];
  DWORD moved = 0;
  // A read at the end of a file can succeed and still move fewer than 4 bytes, so the count is
  // tested as well as the result.
  if (!FileServices().__ReadFile(*file_, field, 4, &moved, nullptr) || moved != 4) return false;
  value = coding::get_le32(field);
  return true;
}

bool LockFileFields::put(std::uint32_t value) {
  // Only a file handle can be written to; an object made from a ByteReader fails here and leaves
  // the bytes alone.
  if (!file_) return false;
  unsigned char field[4];
  coding::put_le32(field, value);
  DWORD moved = 0;
  return FileServices().__WriteFile(*file_, field, 4, &moved, nullptr) && moved == 4;
}

// ---- LockObject ----

bool LockObject::operator==(const LockObject& other) const {
  // The type has to be compared here because PoolSystemLock::equal returns true whatever it is
  // given.
  return mode == other.mode && type == other.type && equal(other);
}

void LockObject::fileWrite(LockFileFields) const {}
void LockObject::fileRead(LockFileFields) {}

// A lock without a field of its own succeeds with zero bytes, even when no buffer is left, so a
// pool system entry is complete after 8 bytes.
bool LockObject::memWrite(void*, std::size_t, std::size_t& written) const {
  written = 0;
  return true;
}

bool LockObject::memRead(const void*, std::size_t, std::size_t& bytesRead) {
  bytesRead = 0;
  return true;
}

void LockObject::write(LockFileFields out) const {
  baseFileWrite(out);
  fileWrite(out);
}

bool LockObject::write(void* buffer, std::size_t length, std::size_t& written) const {
  std::size_t base = 0;
  const bool whole = baseMemWrite(buffer, length, base);
  written = base;
  if (!whole) return false;
  std::size_t field = 0;
  // base is 8 here, so length - base cannot wrap. For a safeset lock and a length of 11, 3 bytes
  // remain, memWrite returns false and written stays 8.
  const bool ok = memWrite(static_cast<unsigned char*>(buffer) + base, length - base, field);
  written += field;
  return ok;
}

std::unique_ptr<LockObject> LockObject::read(LockFileFields in) {
  std::uint32_t modeValue = 0;
  std::uint32_t typeValue = 0;
  if (!in.get(modeValue)) fail("Failed to read lock object access mode. Invalid pool lock file.");
  if (!in.get(typeValue)) fail("Failed to read lock object type. Invalid pool lock file.");
  std::unique_ptr<LockObject> lock = makeEmpty(typeValue);
  if (!lock) fail("Invalid lock object type. Invalid pool lock file.");
  // Set directly, past the constructors that refuse APPEND_LOCK: a stored pool system entry with
  // mode 2 loads, and a mode of 5 is kept as 5. The type member was already set when makeEmpty
  // built the object.
  lock->mode = static_cast<LockMode>(modeValue);
  lock->fileRead(in);
  return lock;
}

bool LockObject::read(const void* buffer, std::size_t length, std::size_t& bytesRead,
                      std::unique_ptr<LockObject>& lock) {
  // Emptied first, so that after a false return or an exception the caller holds no lock, not even
  // the one passed in.
  lock.reset();
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::uint32_t modeValue = 0;
  std::uint32_t typeValue = 0;
  std::size_t used = 0;
  bytesRead = 0;
  if (!getField(bytes, length, used, modeValue)) return false;
  bytesRead = used;
  // The mode was read, so length is at least 4 and the subtraction cannot wrap; the same holds for
  // length - 8 once the type is read.
  if (!getField(bytes + 4, length - 4, used, typeValue)) return false;
  bytesRead += used;
  std::unique_ptr<LockObject> made = makeEmpty(typeValue);
  if (!made) fail("Invalid lock object type.");
  made->mode = static_cast<LockMode>(modeValue);
  std::size_t field = 0;
  const bool ok = made->memRead(bytes + 8, length - 8, field);
  bytesRead += field;
  // The half-read object is dropped here, while bytesRead still counts the whole fields: 8 for a
  // safeset entry cut to 10 bytes.
  if (!ok) return false;
  lock = std::move(made);
  return true;
}

// Tries each concrete class in turn. The copy constructors take the mode as it stands, so an
// append lock on a pool file that came from a table is copied without the exception its other
// constructors raise.
std::unique_ptr<LockObject> LockObject::copy(const LockObject& lock) {
  if (const auto* system = dynamic_cast<const PoolSystemLock*>(&lock)) return std::make_unique<PoolSystemLock>(*system);
  if (const auto* safeset = dynamic_cast<const SafesetLock*>(&lock)) return std::make_unique<SafesetLock>(*safeset);
  if (const auto* file = dynamic_cast<const PoolFileLock*>(&lock)) return std::make_unique<PoolFileLock>(*file);
  fail("Invalid lock object type. Copy operation failed.");
}

std::unique_ptr<LockObject> LockObject::makeEmpty(std::uint32_t lockType) {
  switch (lockType) {
    case POOL_SYSTEM_LOCK:
      return std::make_unique<PoolSystemLock>();
    case SAFESET_LOCK:
      // The default constructor is protected and open to LockObject as a friend; std::make_unique
      // could not call it.
      return std::unique_ptr<LockObject>(new SafesetLock());
    case POOL_FILE_LOCK:
      return std::unique_ptr<LockObject>(new PoolFileLock());
    default:
      return nullptr;
  }
}

void LockObject::baseFileWrite(LockFileFields out) const {
  if (!out.put(mode)) fail("Failed to write lock object access mode.");
  if (!out.put(type)) fail("Failed to write lock object type.");
}

void LockObject::baseFileRead(LockFileFields in) {
  std::uint32_t modeValue = 0;
  std::uint32_t typeValue = 0;
  if (!in.get(modeValue)) fail("Failed to read lock object access mode. Invalid pool lock file.");
  if (!in.get(typeValue)) fail("Failed to read lock object type. Invalid pool lock file.");
  if (typeValue > POOL_FILE_LOCK) fail("Invalid lock object type. Invalid pool lock file.");
  mode = static_cast<LockMode>(modeValue);
  type = static_cast<LockType>(typeValue);
}

bool LockObject::baseMemWrite(void* buffer, std::size_t length, std::size_t& written) const {
  std::size_t used = 0;
  written = 0;
  if (!putField(buffer, length, used, mode)) return false;
  written = used;
  if (!putField(static_cast<unsigned char*>(buffer) + 4, length - 4, used, type)) return false;
  written += used;
  return true;
}

bool LockObject::baseMemRead(const void* buffer, std::size_t length, std::size_t& bytesRead) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::uint32_t modeValue = 0;
  std::uint32_t typeValue = 0;
  std::size_t used = 0;
  bytesRead = 0;
  if (!getField(bytes, length, used, modeValue)) return false;
  bytesRead = used;
  if (!getField(bytes + 4, length - 4, used, typeValue)) return false;
  bytesRead += used;
  if (typeValue > POOL_FILE_LOCK) fail("Invalid lock object type.");
  mode = static_cast<LockMode>(modeValue);
  type = static_cast<LockType>(typeValue);
  return true;
}

// Closes the bracket that each toString opens, so the two halves must be changed together.
std::string LockObject::modeText() const {
  switch (mode) {
    case WRITE_LOCK:
      return "RW)";
    case APPEND_LOCK:
      return "A )";
    default:
      return "R )";
  }
}

// ---- PoolSystemLock ----

PoolSystemLock::PoolSystemLock(LockMode lockMode) : LockObject(POOL_SYSTEM_LOCK, lockMode) {
  // Reached only when a lock is constructed with a mode. Loading constructs with the default
  // WRITE_LOCK and sets the stored mode afterwards.
  if (lockMode == APPEND_LOCK) fail("APPEND_LOCK is not implemented for PoolSystem type");
}

bool PoolSystemLock::equal(const LockObject&) const { return true; }

std::string PoolSystemLock::toString() const { return "(SYL, " + modeText(); }

// ---- SafesetLock ----

SafesetLock::SafesetLock(std::uint32_t safesetNumber, LockMode lockMode)
    : LockObject(SAFESET_LOCK, lockMode), number(safesetNumber) {}

bool SafesetLock::equal(const LockObject& other) const {
  // A lock of another class gives null and so compares unequal, which lets equal be called without
  // a type check first.
  const auto* safeset = dynamic_cast<const SafesetLock*>(&other);
  return safeset && safeset->number == number;
}

void SafesetLock::fileWrite(LockFileFields out) const {
  if (!out.put(number)) fail("Failed to write lock object safeset number.");
}

void SafesetLock::fileRead(LockFileFields in) {
  if (!in.get(number)) fail("Failed to read lock object safeset number.");
}

bool SafesetLock::memWrite(void* buffer, std::size_t length, std::size_t& written) const {
  return putField(buffer, length, written, number);
}

bool SafesetLock::memRead(const void* buffer, std::size_t length, std::size_t& bytesRead) {
  return getField(buffer, length, bytesRead, number);
}

std::string SafesetLock::toString() const {
  return VaultUtilities::formatMessage("(SS# %d, ", static_cast<int>(number)) + modeText();
}

// ---- PoolFileLock ----

PoolFileLock::PoolFileLock(std::uint32_t fileNameHash, LockMode lockMode)
    : LockObject(POOL_FILE_LOCK, lockMode), hash(fileNameHash) {
  if (lockMode == APPEND_LOCK) fail("Append lock is not implemented for PoolFIleLock");
}

// The name is hashed, and perhaps logged, before the constructor delegated to can refuse
// APPEND_LOCK.
PoolFileLock::PoolFileLock(const char* fileName, LockMode lockMode)
    : PoolFileLock(generateStringHashCode(fileName), lockMode) {}

PoolFileLock::PoolFileLock(const std::string& fileName, LockMode lockMode)
    : PoolFileLock(generateStringHashCode(fileName), lockMode) {}

bool PoolFileLock::equal(const LockObject& other) const {
  const auto* file = dynamic_cast<const PoolFileLock*>(&other);
  // The name itself is not kept, so names with the same hash give equal locks: "Aa" (65 * 31 + 97)
  // and "BB" (66 * 31 + 66) both hash to 2112.
  return file && file->hash == hash;
}

void PoolFileLock::fileWrite(LockFileFields out) const {
  if (!out.put(hash)) fail("Failed to write file name hash for pool file lock.");
}

void PoolFileLock::fileRead(LockFileFields in) {
  if (!in.get(hash)) fail("Failed to read file name hash for pool file lock. Invalid pool lock file.");
}

bool PoolFileLock::memWrite(void* buffer, std::size_t length, std::size_t& written) const {
  return putField(buffer, length, written, hash);
}

bool PoolFileLock::memRead(const void* buffer, std::size_t length, std::size_t& bytesRead) {
  return getField(buffer, length, bytesRead, hash);
}

std::string PoolFileLock::toString() const { return VaultUtilities::formatMessage("(0x%x, ", hash) + modeText(); }

// ---- Hash ----

std::uint32_t generateStringHashCode(const std::string& name) {
  const std::uint32_t hash = VaultUtilities::getHashCode(name.data(), static_cast<std::uint32_t>(name.size()));
  if (logCheckTraceLevel(kTrace))
    log_show(kModule, kTrace, "Pool File Lock: filename %s, hash 0x%x", name.c_str(), hash);
  return hash;
}

// A null name is hashed as an empty one, since constructing a std::string from a null pointer is
// undefined.
std::uint32_t generateStringHashCode(const char* name) { return generateStringHashCode(std::string(name ? name : "")); }

}  // namespace Locking
}  // namespace Pool
