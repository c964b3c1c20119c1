// Time for tests: it stands still until the test advances it, and then
// fires every Timer of this clock that came due, in order of expiry, each on
// its own timer's executor. Hand clock() to the relay through Timings.
//
// Each wait of a Timer under this clock is an Asio wait that never expires
// by itself; firing it cancels that wait, and the wait's handler is told
// "expired" instead of "aborted". A timer's executor must run its handlers
// one at a time (an event loop of one thread, or a strand), as the relay's
// do: the firing runs there, beside the timer's other operations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

namespace relay {

class Timer;

class VirtualClock {
 public:
  using duration = RelayClock::duration;
  using time_point = RelayClock::time_point;

  // A start on a round hour, so that wake-ups rounded to a grid of the
  // keep-alive period fall where a test expects them.
  explicit VirtualClock(time_point start = time_point(std::chrono::hours(1))) : now_(start) {}
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  RelayClock clock() { return RelayClock(*this); }
  time_point now() const;
  // Moves time forward and fires the timers that came due.
  void advance(duration by);
  // Waits (on the real clock, as a bound against a hang) until at least
  // `count` timer waits are armed and not yet due: a test advances only once
  // the relay has set the deadlines it means to pass. False on the limit.
  bool waitForTimers(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::size_t timers() const;

  // One wait of a Timer, shared by the timer, its handler and the clock.
  // `timer` and `expired` are touched on the timer's executor only.
  struct Wait {
    asio::any_io_executor executor;
    Timer* timer = nullptr;  // none once the wait ended
    bool expired = false;
    std::pair<time_point, std::uint64_t> key{};  // expiry, then order of arming
  };
  // For Timer, on the timer's executor: arms a wait whose Asio wait is
  // already pending (one at or before now fires at once), and disarms one
  // that ended.
  void arm(const std::shared_ptr<Wait>& wait, time_point expiry);
  void disarm(const Wait& wait);

 private:
  static void fire(const std::shared_ptr<Wait>& wait);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  time_point now_;
  std::uint64_t armings_ = 0;
  std::map<std::pair<time_point, std::uint64_t>, std::shared_ptr<Wait>> armed_;
};

}  // namespace relay
