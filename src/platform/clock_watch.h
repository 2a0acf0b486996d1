#pragma once
// ClockWatch: whether the wall clock (CLOCK_REALTIME) was set since the
// watch began, as an NTP step, a resumed or moved virtual machine or
// `date -s` sets it, forward or back. File stamps compared with a moment
// read before such a setting say nothing of what came after it. Slewing
// (the clock run a little faster or slower) is no setting.
//
// A timerfd armed with TFD_TIMER_CANCEL_ON_SET sees every setting, and
// CLOCK_REALTIME against CLOCK_BOOTTIME at both ends a net step beyond
// what slewing can make; a setting of the power-loss layer's clock counts
// too (platform/power_loss.h), so that tests never set the machine's.
// Shared by copies of one transaction; used by one thread at a time.

namespace platform {

class ClockWatch {
 public:
  // Begins watching.
  ClockWatch();
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  // Whether the clock was set since the watch began; true also when that
  // cannot be told (the timer could not be armed or read), so that a
  // caller counts every file rather than trust a stamp.
  bool wasSet();

 private:
  int timer_ = -1;
  bool set_ = false;
  long long realLessBoot_ = 0;  // ns, at the start
  long long boot_ = 0;          // ns, at the start
  unsigned layerSettings_ = 0;
};

}  // namespace platform
