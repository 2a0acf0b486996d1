#include "platform/clock_watch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/power_loss.h"

namespace platform {
namespace {

constexpr long long kSecond = 1000000000LL;

long long nanoseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<long long>(now.tv_sec) * kSecond + now.tv_nsec;
}

// What slewing can move the wall clock from CLOCK_BOOTTIME in `elapsed`
// ns: chrony's fastest default slew (83,333 ppm) and the reads' own spread.
long long slewBound(long long elapsed) { return elapsed / 12 + kSecond / 1000; }

}  // namespace

ClockWatch::ClockWatch() : layerSettings_(power_loss::detail::clock_settings()) {
  boot_ = nanoseconds(CLOCK_BOOTTIME);
  realLessBoot_ = nanoseconds(CLOCK_REALTIME) - boot_;
  timer_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) return;
  // Never due: a read answers ECANCELED once the clock was set, else EAGAIN.
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(sizeof(time_t) > 4 ? 1LL << 40 : INT32_MAX);
  if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due, nullptr) != 0) {
    ::close(timer_);
    timer_ = -1;
  }
}

ClockWatch::~ClockWatch() {
  if (timer_ >= 0) ::close(timer_);
}

bool ClockWatch::wasSet() {
  if (set_) return true;
  if (timer_ < 0 || power_loss::detail::clock_settings() != layerSettings_) return set_ = true;
  std::uint64_t expirations = 0;
  if (::read(timer_, &expirations, sizeof expirations) >= 0 || errno != EAGAIN) return set_ = true;
  const long long boot = nanoseconds(CLOCK_BOOTTIME);
  const long long step = nanoseconds(CLOCK_REALTIME) - boot - realLessBoot_;
  return set_ = (step < 0 ? -step : step) > slewBound(boot - boot_);
}

}  // namespace platform
