#pragma once
// Pool::PoolError and its three kinds: failures in a pool that call for an
// action on the task (repair CRCs, mark the task suspect, stop its
// writers). Module 54, message 4099. The error number is
// (pool format version << 16) | kind, the version being that of the pool's
// record in the vault database, or 51 when the pool GUID is empty or the
// database does not know it.
//
// Every constructor but the copy looks the pool up through the vault
// database interfaces of the calling process; a failure there leaves the
// constructor (the error is then not built).

#include <cstdarg>
#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace Pool {

class PoolError : public VaultUtilities::Error {
 public:
  // Kinds, the low 16 bits of the error number.
  enum Kind : std::uint16_t { CheckCrc = 0, DisableTask = 1, DisableTaskWriters = 2 };

  // The text printf-formatted through an 8,192-byte buffer (cut at 8,191 characters).
  PoolError(const std::string& poolGuid, const std::string& jobGuid, std::uint16_t kind, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  PoolError(const std::string& poolGuid, const std::string& jobGuid, std::uint16_t kind, const std::string& text);
  // Without text: what() shows the error number.
  PoolError(const std::string& poolGuid, const std::string& jobGuid, std::uint16_t kind);
  // Copies keep every field, the context pointer included; no look-up.
  PoolError(const PoolError&) = default;
  PoolError& operator=(const PoolError&) = default;
  ~PoolError() override;

  std::string getPoolGuid() const { return poolGuid_; }
  std::string getJobGuid() const { return jobGuid_; }
  // The engine's context pointer; null unless an engine's error set it.
  void* getParams() const { return context_; }

 protected:
  struct Unnumbered {};
  // The fields only, the number still the bare kind: derived formatted
  // forms finish with numberFormatted.
  PoolError(const std::string& poolGuid, const std::string& jobGuid, std::uint16_t kind, Unnumbered);
  void numberFormatted(std::uint16_t kind, const char* format, va_list args);

  // Puts the pool's format version into bits 16 to 31 of the error number.
  void rebuildErrorCode();

  void* context_ = nullptr;

 private:
  std::string poolGuid_;
  std::string jobGuid_;
};

// CRC verification of pool data failed (kind 0).
class CheckCrcError : public PoolError {
 public:
  CheckCrcError(const std::string& poolGuid, const std::string& jobGuid, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  CheckCrcError(const std::string& poolGuid, const std::string& jobGuid, const std::string& text);
  CheckCrcError(const std::string& poolGuid, const std::string& jobGuid);
  ~CheckCrcError() override;
};

// The task must be disabled (kind 1); no pool GUID, the task GUID as job GUID.
class DisableTaskError : public PoolError {
 public:
  DisableTaskError(const std::string& taskGuid, const char* format, ...) __attribute__((format(printf, 3, 4)));
  DisableTaskError(const std::string& taskGuid, const std::string& text);
  explicit DisableTaskError(const std::string& taskGuid);
  ~DisableTaskError() override;
};

// The task's writers must be stopped (kind 2); no pool GUID, the task GUID as job GUID.
class DisableTaskWritersError : public PoolError {
 public:
  DisableTaskWritersError(const std::string& taskGuid, const char* format, ...) __attribute__((format(printf, 3, 4)));
  DisableTaskWritersError(const std::string& taskGuid, const std::string& text);
  explicit DisableTaskWritersError(const std::string& taskGuid);
  ~DisableTaskWritersError() override;
};

}  // namespace Pool
