// Keeps a loop's timer descriptor armed near, while the loop is busy.
//
// Asio's reactor re-arms its timerfd (timerfd_settime) whenever a timer is
// scheduled before every other timer of the loop. A connection starts several
// timers that all lie seconds away (its handshake deadline, a waiting
// client's keep-alive, a pair's watchdog), and when few connections are open
// each of them tends to be the earliest, about three re-arms per pairing.
// The anchor is a timer of the loop that, while connections keep coming, is
// always due within `period`: the connections' timers come after it, and
// re-arming happens once per period instead. A loop that took no connection
// for a period lets its anchor go, so an idle relay is not woken by it.
#pragma once

#include <chrono>

#include "runtime/asio.hpp"

namespace relay {

class TimerAnchor {
 public:
  // Shorter than the nearest timer a connection starts (keep-alive, 3 s).
  static constexpr std::chrono::milliseconds defaultPeriod{1000};

  explicit TimerAnchor(asio::io_context& context, std::chrono::milliseconds period = defaultPeriod)
      : timer_(context), period_(period) {}

  // On the loop's thread, for each connection it takes.
  void busy();

 private:
  void arm();

  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  bool armed_ = false;
  bool busySinceArmed_ = false;
};

}  // namespace relay
