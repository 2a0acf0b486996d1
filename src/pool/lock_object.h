#pragma once
// Pool locks as values: what is locked (the task's whole pool system, one
// safeset, one pool file) and how (read, write, append). The lock manager
// keeps its own copies (LockObject::copy) in the task's lock table, where
// each lock is one entry, little-endian, fields back to back:
//   u32 mode, u32 type, then for a safeset its number, for a pool file the
//   hash of its name (absent for the pool system).
// Objects belong to whoever made them; nothing here is shared between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/coding.h"

class FileServicesHandle;

namespace Pool {
namespace Locking {

enum LockType : std::uint32_t { POOL_SYSTEM_LOCK = 0, SAFESET_LOCK = 1, POOL_FILE_LOCK = 2 };
// Values outside these three may come from a table; they read as READ_LOCK.
enum LockMode : std::uint32_t { READ_LOCK = 0, WRITE_LOCK = 1, APPEND_LOCK = 2 };

// Where the file form's four-byte fields go to and come from: a file
// handle (one transfer of 4 bytes per field), or the bytes of a table read
// whole. A field fails when the call fails or moves other than 4 bytes.
class LockFileFields {
 public:
  LockFileFields(FileServicesHandle& file) : file_(&file) {}  // NOLINT: a handle is the usual source
  explicit LockFileFields(coding::ByteReader& bytes) : bytes_(&bytes) {}

  bool get(std::uint32_t& value);
  bool put(std::uint32_t value);

 private:
  FileServicesHandle* file_ = nullptr;
  coding::ByteReader* bytes_ = nullptr;
};

class LockObject {
 public:
  virtual ~LockObject() = default;

  // Mode, type and the subclass field are equal.
  virtual bool operator==(const LockObject& other) const;
  bool operator!=(const LockObject& other) const { return !(*this == other); }
  // Bytes of the encoded entry: 8, or 12 with a number or hash.
  virtual std::uint32_t size() const { return 8; }
  virtual bool equal(const LockObject& other) const = 0;
  // The subclass field alone; the base has none. Failures raise
  // std::runtime_error with the system's texts.
  virtual void fileWrite(LockFileFields out) const;
  virtual void fileRead(LockFileFields in);
  // The subclass field alone; false when the buffer is too short.
  virtual bool memWrite(void* buffer, std::size_t length, std::size_t& written) const;
  virtual bool memRead(const void* buffer, std::size_t length, std::size_t& bytesRead);
  virtual bool valid() const { return false; }
  // "(SYL, RW)", "(SS# 7, R )", "(0x1f, A )".
  virtual std::string toString() const = 0;

  LockMode getMode() const { return mode; }
  LockType getType() const { return type; }

  // The whole entry: mode, type, then the subclass field.
  void write(LockFileFields out) const;
  // False as soon as fewer than 4 bytes remain for the next field;
  // `written` counts what was stored.
  bool write(void* buffer, std::size_t length, std::size_t& written) const;
  // A new lock of the entry's type; std::runtime_error for a short or
  // invalid entry.
  static std::unique_ptr<LockObject> read(LockFileFields in);
  // False and no lock when the buffer ends inside the entry;
  // std::runtime_error "Invalid lock object type." for a type not 0 to 2.
  static bool read(const void* buffer, std::size_t length, std::size_t& bytesRead, std::unique_ptr<LockObject>& lock);
  // A new object of the same class and value.
  static std::unique_ptr<LockObject> copy(const LockObject& lock);

 protected:
  LockObject() = default;  // WRITE_LOCK on the pool system
  LockObject(LockType lockType, LockMode lockMode) : mode(lockMode), type(lockType) {}
  LockObject(const LockObject&) = default;
  LockObject& operator=(const LockObject&) = default;

  void baseFileWrite(LockFileFields out) const;
  void baseFileRead(LockFileFields in);
  bool baseMemWrite(void* buffer, std::size_t length, std::size_t& written) const;
  bool baseMemRead(const void* buffer, std::size_t length, std::size_t& bytesRead);
  // The mode's part of toString: "RW)", "A )", else "R )".
  std::string modeText() const;

  LockMode mode = WRITE_LOCK;
  LockType type = POOL_SYSTEM_LOCK;

 private:
  // An empty lock of `type` for read; null for an unknown type.
  static std::unique_ptr<LockObject> makeEmpty(std::uint32_t type);
};

class PoolSystemLock : public LockObject {
 public:
  // APPEND_LOCK raises "APPEND_LOCK is not implemented for PoolSystem type".
  explicit PoolSystemLock(LockMode lockMode = WRITE_LOCK);
  PoolSystemLock(const PoolSystemLock&) = default;
  PoolSystemLock& operator=(const PoolSystemLock&) = default;

  bool equal(const LockObject& other) const override;
  bool valid() const override { return true; }
  std::string toString() const override;
};

class SafesetLock : public LockObject {
 public:
  SafesetLock(std::uint32_t safesetNumber, LockMode lockMode);
  SafesetLock(const SafesetLock&) = default;
  SafesetLock& operator=(const SafesetLock&) = default;

  std::uint32_t size() const override { return 12; }
  bool equal(const LockObject& other) const override;
  void fileWrite(LockFileFields out) const override;
  void fileRead(LockFileFields in) override;
  bool memWrite(void* buffer, std::size_t length, std::size_t& written) const override;
  bool memRead(const void* buffer, std::size_t length, std::size_t& bytesRead) override;
  bool valid() const override { return number != 0; }
  std::string toString() const override;

  std::uint32_t getSafesetNumber() const { return number; }

 protected:
  friend class LockObject;
  SafesetLock() : LockObject(SAFESET_LOCK, WRITE_LOCK) {}

 private:
  std::uint32_t number = 0;
};

class PoolFileLock : public LockObject {
 public:
  // APPEND_LOCK raises "Append lock is not implemented for PoolFIleLock".
  PoolFileLock(std::uint32_t fileNameHash, LockMode lockMode);
  // The hash of the name as passed (generateStringHashCode).
  PoolFileLock(const char* fileName, LockMode lockMode);
  PoolFileLock(const std::string& fileName, LockMode lockMode);
  PoolFileLock(const PoolFileLock&) = default;
  PoolFileLock& operator=(const PoolFileLock&) = default;

  std::uint32_t size() const override { return 12; }
  bool equal(const LockObject& other) const override;
  void fileWrite(LockFileFields out) const override;
  void fileRead(LockFileFields in) override;
  bool memWrite(void* buffer, std::size_t length, std::size_t& written) const override;
  bool memRead(const void* buffer, std::size_t length, std::size_t& bytesRead) override;
  bool valid() const override { return hash != 0; }
  std::string toString() const override;

  std::uint32_t getFileNameHash() const { return hash; }

 protected:
  friend class LockObject;
  PoolFileLock() : LockObject(POOL_FILE_LOCK, WRITE_LOCK) {}

 private:
  std::uint32_t hash = 0;
};

// h = h * 31 + byte (signed) over the name's bytes, as VaultUtilities::
// getHashCode; no change of case or separators. Logged at trace level.
std::uint32_t generateStringHashCode(const char* name);
std::uint32_t generateStringHashCode(const std::string& name);

}  // namespace Locking
}  // namespace Pool
