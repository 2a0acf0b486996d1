/*
 * Builds pool errors whose number combines a pool's format version with a kind. The constructors
 * first store the bare kind, then rebuildErrorCode looks the version up and writes the combined
 * number. Formatted forms get there through numberFormatted, because their arguments can only be
 * read inside a constructor body. The derived classes fix the kind, and the two task errors also
 * pass an empty pool GUID.
 */
#include "pool/pool_error.h"

#include <list>

#include "database/db_interface_manager.h"
#include "database/pool_data_object.h"
#include "database/pool_version.h"
#include "logging/log_show.h"

namespace Pool {

namespace {

constexpr int kPoolModule = 54;
constexpr unsigned kMessageError = 4099;
constexpr int kFoundationModule = 1;
constexpr int kTrace = 16385;

// The format version of the pool's record, or the unknown-pool version.
std::int32_t poolVersionOf(const std::string& poolGuid) {
  // An empty GUID skips the database altogether, so the task errors can be built without a
  // connection to it.
  if (!poolGuid.empty()) {
    DatabaseInterfaces::DbInterfaceManager manager;
    DataObjects::PoolDataObject pool;
    if (manager.administratorInterface()->getPoolByGuid(poolGuid, pool)) return pool.poolVersion;
  }
  log_show(kFoundationModule, kTrace, "Generated Pool Error for unknown pool: '%s'", poolGuid.c_str());
  return PoolVersionUnknownPool;
}

}  // namespace

// Leaves the look-up out, so a formatted constructor does it once, in numberFormatted. The empty
// tag type tells this overload from the public one without text.
PoolError::PoolError(const std::string& poolGuid, const std::string& jobGuid, std::uint16_t kind, Unnumbered)
    : VaultUtilities::Error(kPoolModule, kMessageError, static_cast<unsigned>(kind)),
      poolGuid_(poolGuid),
      jobGuid_(jobGuid) {}

PoolError::PoolError(const std::string& poolGuid, const std::string& jobGuid, std::uint16_t kind)
    : PoolError(poolGuid, jobGuid, kind, Unnumbered()) {
  rebuildErrorCode();
}

PoolError::PoolError(const std::string& poolGuid, const std::string& jobGuid, std::uint16_t kind,
                     const std::string& text)
    : VaultUtilities::Error(kPoolModule, kMessageError, text), poolGuid_(poolGuid), jobGuid_(jobGuid) {
  // The base was built from text alone, so the kind has to be set before rebuildErrorCode reads it
  // back.
  setErrorNumber(kind);
  rebuildErrorCode();
}

PoolError::PoolError(const std::string& poolGuid, const std::string& jobGuid, std::uint16_t kind, const char* format,
                     ...)
    : PoolError(poolGuid, jobGuid, kind, Unnumbered()) {
  va_list args;
  va_start(args, format);
  numberFormatted(kind, format, args);
  va_end(args);
}

PoolError::~PoolError() = default;

void PoolError::numberFormatted(std::uint16_t kind, const char* format, va_list args) {
  // Only the base part is replaced; the GUIDs and the context pointer stay, and rebuildErrorCode
  // needs the pool GUID. The new base does not carry the kind, so it is set again afterwards. A
  // null format gives an empty text.
  VaultUtilities::Error::operator=(
      VaultUtilities::Error(kPoolModule, kMessageError, format ? VaultUtilities::formatMessageV(format, args) : ""));
  setErrorNumber(kind);
  rebuildErrorCode();
}

void PoolError::rebuildErrorCode() {
  // The mask keeps just the kind, so running this twice does not pile up versions. Version 50 with
  // kind 0 gives 0x320000, which is 3276800.
  const std::uint32_t number =
      (static_cast<std::uint32_t>(poolVersionOf(poolGuid_)) << 16) | (getErrorNumber() & 0xFFFFu);
  if (isStringError()) {
    setErrorNumber(number);
    return;
  }
  // An error without text shows its number: make that text anew.
  const std::list<VaultUtilities::Error> causes = getCausingErrors();
  VaultUtilities::Error::operator=(VaultUtilities::Error(getModuleId(), getErrorId(), number));
  for (const VaultUtilities::Error& cause : causes) addChildError(cause);
}

// Variable arguments cannot be passed on to the base's own formatted constructor, so the base is
// built unnumbered and finished in the body.
CheckCrcError::CheckCrcError(const std::string& poolGuid, const std::string& jobGuid, const char* format, ...)
    : PoolError(poolGuid, jobGuid, CheckCrc, Unnumbered()) {
  va_list args;
  va_start(args, format);
  numberFormatted(CheckCrc, format, args);
  va_end(args);
}

CheckCrcError::CheckCrcError(const std::string& poolGuid, const std::string& jobGuid, const std::string& text)
    : PoolError(poolGuid, jobGuid, CheckCrc, text) {}

CheckCrcError::CheckCrcError(const std::string& poolGuid, const std::string& jobGuid)
    : PoolError(poolGuid, jobGuid, CheckCrc) {}

CheckCrcError::~CheckCrcError() = default;

// With no pool to look up, the version part is 51 and the number comes out as 0x330001.
DisableTaskError::DisableTaskError(const std::string& taskGuid, const char* format, ...)
    : PoolError(std::string(), taskGuid, DisableTask, Unnumbered()) {
  va_list args;
  va_start(args, format);
  numberFormatted(DisableTask, format, args);
  va_end(args);
}

DisableTaskError::DisableTaskError(const std::string& taskGuid, const std::string& text)
    : PoolError(std::string(), taskGuid, DisableTask, text) {}

DisableTaskError::DisableTaskError(const std::string& taskGuid) : PoolError(std::string(), taskGuid, DisableTask) {}

DisableTaskError::~DisableTaskError() = default;

// Built like DisableTaskError; kind 2 makes the number 0x330002.
DisableTaskWritersError::DisableTaskWritersError(const std::string& taskGuid, const char* format, ...)
    : PoolError(std::string(), taskGuid, DisableTaskWriters, Unnumbered()) {
  va_list args;
  va_start(args, format);
  numberFormatted(DisableTaskWriters, format, args);
  va_end(args);
}

DisableTaskWritersError::DisableTaskWritersError(const std::string& taskGuid, const std::string& text)
    : PoolError(std::string(), taskGuid, DisableTaskWriters, text) {}

DisableTaskWritersError::DisableTaskWritersError(const std::string& taskGuid)
    : PoolError(std::string(), taskGuid, DisableTaskWriters) {}

DisableTaskWritersError::~DisableTaskWritersError() = default;

}  // namespace Pool
