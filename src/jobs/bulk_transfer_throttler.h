#pragma once
// Keeps a replication channel's bulk transfer under the limits the
// administrator set for it: a weekly list of windows, each with a rate in
// kilobits per second. The sender asks for a packet size, reports what it
// sent and calls adjustBandwidth after each packet; the throttler compares
// the bytes of the current 7-second measuring period with what the limit
// allows for the time gone and sleeps the difference. The rows and the
// limit are read again at most once a minute. Several sending threads may
// share one throttler.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "database/replication_throttling.h"

namespace LVRThrottling {

// What the throttler reads the time from and how it waits; tests give their own.
struct ThrottlerClock {
  std::function<std::int64_t()> now;         // seconds since 1970, as _time64
  std::function<std::uint64_t()> ticks;      // milliseconds, as GetTickCount64
  std::function<void(std::uint32_t)> sleep;  // milliseconds
  static ThrottlerClock system();
};

class BulkTransferThrottler {
 public:
  typedef std::vector<DataObjects::ReplicationThrottling> Rows;

  static constexpr std::int64_t kReloadSeconds = 60;
  static constexpr std::int64_t kMeasuringPeriodMs = 7000;
  static constexpr std::uint32_t kLongestSleepMs = 59999;
  static constexpr std::int64_t kPacketSizeDivisor = 16;

  // Loads the channel's rows; a failed load leaves none.
  explicit BulkTransferThrottler(std::uint32_t channelId, ThrottlerClock clock = ThrottlerClock::system());
  // Keeps the given rows for good (channel 0 is never reloaded).
  explicit BulkTransferThrottler(const Rows& rows, ThrottlerClock clock = ThrottlerClock::system());
  virtual ~BulkTransferThrottler() = default;
  BulkTransferThrottler(const BulkTransferThrottler&) = delete;
  BulkTransferThrottler& operator=(const BulkTransferThrottler&) = delete;

  bool exist() const;
  // The current limit x 1024 / 16 bytes; 0 when no window holds.
  std::uint32_t recommendedPacketSize();
  void addSentBytes(std::int64_t count);
  // Sleeps when the sender is ahead of the limit; true when it slept.
  bool adjustBandwidth(std::uint32_t packetSize);

 protected:
  bool loadFromDB(std::uint32_t channelId, Rows& rows);
  // Raises std::runtime_error when the local time cannot be had. Takes no lock.
  std::int64_t getBandwidthLimitKbps();
  std::int64_t getCachedBandwidthLimitKbps();
  std::uint32_t getDelay(std::int64_t sentBytes, std::int64_t elapsedMs, std::uint32_t packetSize);
  bool adjustBandwidth(std::int64_t sentBytes, std::int64_t elapsedMs, std::uint32_t packetSize);
  std::int64_t diff();
  bool sampleBandwidth();
  void resetDifferentialStatistics();
  void adjustDifferentialStatistics();

 private:
  Rows rows_;
  std::int64_t lastReload_ = 0;
  std::int64_t cachedLimitKbps_ = 0;
  std::uint32_t channelId_;
  mutable boost::shared_mutex rowsLock_;
  std::uint64_t periodStart_;
  std::mutex periodLock_;
  std::int64_t sentBytes_ = 0;
  std::mutex sentLock_;
  ThrottlerClock clock_;
};

}  // namespace LVRThrottling
