// The relay's "now": the monotonic clock in production, or a VirtualClock
// that moves only when a test advances it. Timers on the same clock are
// relay::Timer (timer.hpp).
//
// A RelayClock is a small value that the server hands to its parts (it
// travels in Timings, so whatever has the timings has the clock), not a
// clock type: Asio's basic_waitable_timer reads its clock through a static
// now(), so a clock type that tests could steer would be a mutable global.
// In production now() is one branch and steady_clock::now(); the time points
// are steady_clock's either way, so times carried between processes keep
// their meaning.
#pragma once

#include <chrono>

namespace relay {

class VirtualClock;

class RelayClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  // The monotonic clock.
  RelayClock() = default;
  // Time as a test sets it; `source` must outlive every user of the clock.
  explicit RelayClock(VirtualClock& source) : virtual_(&source) {}

  time_point now() const {
    return virtual_ == nullptr ? std::chrono::steady_clock::now() : virtualNow();
  }
  // The virtual time source, or none for the monotonic clock.
  VirtualClock* virtualSource() const { return virtual_; }

 private:
  time_point virtualNow() const;

  VirtualClock* virtual_ = nullptr;
};

}  // namespace relay
