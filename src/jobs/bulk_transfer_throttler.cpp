/*
 * Slows a bulk sender down to the rate of the throttling row that is active at the moment. The
 * sender adds its bytes and calls adjustBandwidth, which turns the bytes and elapsed ticks of the
 * measuring period into a delay, sleeps it if it is short enough and starts a new period once the
 * old one has run out. Delays use the cached limit, while the packet size is worked out from the
 * rows on each call. The rows and the cached limit share one lock, the byte count and the period
 * start have one each, and none is held during the sleep.
 */
#include "jobs/bulk_transfer_throttler.h"

#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>

#include "database/database_interfaces.h"
#include "database/db_interface_manager.h"
#include "foundation/error.h"
#include "foundation/os_time.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "platform/win_time.h"

namespace LVRThrottling {

namespace {

constexpr int kModule = 99;
constexpr int kInfo = 4097;
constexpr int kError = 4099;
constexpr int kTrace = 16387;

}  // namespace

ThrottlerClock ThrottlerClock::system() {
  ThrottlerClock clock;
  clock.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  clock.ticks = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  clock.sleep = [](std::uint32_t milliseconds) { Sleep(milliseconds); };
  return clock;
}

BulkTransferThrottler::BulkTransferThrottler(std::uint32_t channelId, ThrottlerClock clock)
    : channelId_(channelId), clock_(std::move(clock)) {
  loadFromDB(channelId_, rows_);
  // Taken after the load, so time spent in the database does not count as sending time.
  periodStart_ = clock_.ticks();
}

BulkTransferThrottler::BulkTransferThrottler(const Rows& rows, ThrottlerClock clock)
    : rows_(rows), channelId_(0), clock_(std::move(clock)) {
  periodStart_ = clock_.ticks();
}

bool BulkTransferThrottler::exist() const {
  boost::shared_lock<boost::shared_mutex> shared(rowsLock_);
  return !rows_.empty();
}

std::uint32_t BulkTransferThrottler::recommendedPacketSize() {
  // Held here because getBandwidthLimitKbps walks rows_ without locking. A limit of 512 Kbps gives
  // 512 * 1024 / 16 = 32768 bytes.
  boost::shared_lock<boost::shared_mutex> shared(rowsLock_);
  return static_cast<std::uint32_t>(getBandwidthLimitKbps() * 1024 / kPacketSizeDivisor);
}

void BulkTransferThrottler::addSentBytes(std::int64_t count) {
  std::lock_guard<std::mutex> hold(sentLock_);
  sentBytes_ += count;
}

bool BulkTransferThrottler::adjustBandwidth(std::uint32_t packetSize) {
  std::int64_t sent;
  {
    // The count is copied and the lock dropped, so other threads can go on adding bytes while this
    // one sleeps.
    std::lock_guard<std::mutex> hold(sentLock_);
    sent = sentBytes_;
  }
  const bool slept = adjustBandwidth(sent, diff(), packetSize);
  // Runs after the sleep, so the time slept counts towards the period and may be what ends it.
  adjustDifferentialStatistics();
  return slept;
}

bool BulkTransferThrottler::loadFromDB(std::uint32_t channelId, Rows& rows) {
  // Channel 0 stands for rows given by the caller; the false result makes a reload keep them.
  if (channelId == 0) return false;
  try {
    DatabaseInterfaces::DbInterfaceManager manager;
    manager.replicationInterface()->getReplicationThrottling(channelId, rows);
    return true;
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Failed to get bandwidth throttling information. %s", error.what());
  } catch (...) {
    log_show(kModule, kError, "%s", "Failed to get bandwidth throttling information.");
  }
  return false;
}

std::int64_t BulkTransferThrottler::getBandwidthLimitKbps() {
  const std::time_t now = static_cast<std::time_t>(clock_.now());
  std::tm local{};
  if (!localtime_r(&now, &local)) {
    const DWORD error = GetLastError();
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to obtain current time. %d", static_cast<int>(error)));
  }
  // The same instant as a record, so the weekday and the time of day agree.
  const FILETIME instant =
      platform::u64_to_filetime(platform::kFileTimeUnixEpoch + static_cast<ULONGLONG>(now) * 10000000ULL);
  isotime current;
  sys_sys2iso(&current, &instant);
  for (const DataObjects::ReplicationThrottling& row : rows_) {
    // The first active row wins, so the order of the rows decides between overlapping windows.
    if (!row.isActive(current, local.tm_wday)) continue;
    log_show(kModule, kInfo, "Bandwidth Limit = %u Kbps", row.maxBandwidthKbps);
    return row.maxBandwidthKbps;
  }
  return 0;
}

std::int64_t BulkTransferThrottler::getCachedBandwidthLimitKbps() {
  {
    boost::shared_lock<boost::shared_mutex> shared(rowsLock_);
    // An age of 60 seconds is still fresh, 61 is not. The shared lock must end with this block:
    // asking for the exclusive one while holding it would deadlock.
    if (clock_.now() - lastReload_ <= kReloadSeconds) return cachedLimitKbps_;
  }
  boost::unique_lock<boost::shared_mutex> exclusive(rowsLock_);
  // Another sender may have reloaded while this one waited.
  if (clock_.now() - lastReload_ > kReloadSeconds) {
    Rows fresh;
    // Loaded into a separate list, so a failed load leaves the previous windows in force.
    if (loadFromDB(channelId_, fresh)) rows_.swap(fresh);
    // Worked out again even when no rows were loaded, since a window may have opened or closed
    // meanwhile. If this throws, lastReload_ keeps its old value and the next call tries again.
    cachedLimitKbps_ = getBandwidthLimitKbps();
    lastReload_ = clock_.now();
  }
  return cachedLimitKbps_;
}

std::uint32_t BulkTransferThrottler::getDelay(std::int64_t sentBytes, std::int64_t elapsedMs,
                                              std::uint32_t packetSize) {
  // Integer division: 800 Kbps gives 100, while 1 to 7 Kbps give 0 and so count as no limit.
  const std::int64_t kilobytesPerSecond = getCachedBandwidthLimitKbps() / 8;
  if (kilobytesPerSecond <= 0 || sentBytes == 0) return 0;
  // 100 KB/s becomes 102400 / 1000 = 102 bytes a millisecond. The lowest rate that gets here, 1
  // KB/s, still gives 1, so the next division never has a zero divisor.
  const std::int64_t bytesPerMs = kilobytesPerSecond * 1024 / 1000;
  // The coming packet is counted as if already sent: (1020000 + 10200) / 102 = 10100 ms, which
  // after 5000 ms leaves a delay of 5100.
  const std::int64_t expectedMs = (sentBytes + packetSize) / bytesPerMs;
  const std::int64_t delay = expectedMs - elapsedMs;
  if (delay <= 0) return 0;
  // Capped to fit the return type; the capped value is far above kLongestSleepMs, so
  // adjustBandwidth does not sleep it.
  return delay > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(delay);
}

bool BulkTransferThrottler::adjustBandwidth(std::int64_t sentBytes, std::int64_t elapsedMs, std::uint32_t packetSize) {
  const std::uint32_t delay = getDelay(sentBytes, elapsedMs, packetSize);
  if (logCheckTraceLevel(kTrace)) {
    log_show(kModule, kTrace, "adjustBandwidth sent_bytes=%lld diff=%lld packet_size=%u sleep_time=%u",
             static_cast<long long>(sentBytes), static_cast<long long>(elapsedMs), packetSize, delay);
  }
  // A delay of a minute or more is not slept at all.
  if (delay < 1 || delay > kLongestSleepMs) return false;
  clock_.sleep(delay);
  return true;
}

std::int64_t BulkTransferThrottler::diff() {
  std::lock_guard<std::mutex> hold(periodLock_);
  return static_cast<std::int64_t>(clock_.ticks() - periodStart_);
}

// Strictly greater: at exactly 7000 ms the period is still running.
bool BulkTransferThrottler::sampleBandwidth() { return diff() > kMeasuringPeriodMs; }

void BulkTransferThrottler::resetDifferentialStatistics() {
  {
    // This lock is released before periodLock_ is taken, so the two are never nested and need no
    // fixed order.
    std::lock_guard<std::mutex> hold(sentLock_);
    sentBytes_ = 0;
  }
  std::lock_guard<std::mutex> hold(periodLock_);
  periodStart_ = clock_.ticks();
}

void BulkTransferThrottler::adjustDifferentialStatistics() {
  if (sampleBandwidth()) resetDifferentialStatistics();
}

}  // namespace LVRThrottling
