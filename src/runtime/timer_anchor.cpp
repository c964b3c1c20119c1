/*
 * Chains one-period waits: a busy() during a wait earns the next one, the busy() that started it
 * doesn't.
 */
#include "runtime/timer_anchor.hpp"

namespace relay {

void TimerAnchor::busy() {
  busySinceArmed_ = true;
  if (!armed_) arm();
}

void TimerAnchor::arm() {
  armed_ = true;
  busySinceArmed_ = false;
  timer_.expires_after(period_);
  timer_.async_wait([this](error_code error) {
    armed_ = false;
    if (!error && busySinceArmed_) arm();
  });
}

}  // namespace relay
