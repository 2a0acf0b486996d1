/*
 * Decides whether a weekly bandwidth window holds by turning its bounds and the current moment
 * into minutes since Sunday 00:00 and comparing them.
 */
#include "database/replication_throttling.h"

namespace DataObjects {

namespace {

constexpr std::int32_t kMinutesPerDay = 1440;
constexpr std::int32_t kMinutesPerWeek = 7 * kMinutesPerDay;

std::int32_t minutesOfWeek(std::int32_t weekday, const isotime& time) {
  return (weekday * 24 + time.hour) * 60 + time.minute;
}

}  // namespace

bool ReplicationThrottling::isActive(const isotime& now, std::int32_t weekday) const {
  if (dat_time_compare(&start, &end) == 0) return weekday == weekDay;

  const int bias = dat_get_tzbias();
  isotime localStart;
  isotime localEnd;
  isotime localNow;
  dat_adjtime(&localStart, &start, bias);
  dat_adjtime(&localEnd, &end, bias);
  dat_adjtime(&localNow, &now, bias);

  const std::int32_t from = minutesOfWeek(weekDay, localStart);
  std::int32_t to = minutesOfWeek(weekDay, localEnd);
  std::int32_t at = weekday * kMinutesPerDay + localNow.hour * 60 + localNow.minute;
  if (to < from) {
    // Past midnight; early Sunday belongs to a late Saturday window.
    to += kMinutesPerDay;
    // A Saturday window from 22:00 to 02:00 gives from 9960 and to 10200. Sunday 01:00 is minute
    // 60 and falls inside only once 10080 is added, at 10140.
    if (weekday == 0 && weekDay == 6) at += kMinutesPerWeek;
  }
  return from < at && at < to && maxBandwidthKbps != 0;
}

}  // namespace DataObjects
