/*
 * Keeps pending waits in a map sorted by expiry, guarded with the current time by one mutex. Timer
 * arms and disarms entries; advance removes the due ones and posts their firing to each timer's
 * executor, after the lock is dropped.
 */
#include "runtime/virtual_clock.hpp"

#include <vector>

#include "runtime/timer.hpp"

namespace relay {

RelayClock::time_point RelayClock::virtualNow() const { return virtual_->now(); }

VirtualClock::time_point VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Fired in order of expiry: on one executor, their handlers run in that order.
void VirtualClock::advance(duration by) {
  std::vector<std::shared_ptr<Wait>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    while (!armed_.empty() && armed_.begin()->first.first <= now_) {
      due.push_back(std::move(armed_.begin()->second));
      armed_.erase(armed_.begin());
    }
  }
  changed_.notify_all();
  for (const auto& wait : due) fire(wait);
}

bool VirtualClock::waitForTimers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return armed_.size() >= count; });
}

std::size_t VirtualClock::timers() const {
  std::lock_guard lock(mutex_);
  return armed_.size();
}

void VirtualClock::arm(const std::shared_ptr<Wait>& wait, time_point expiry) {
  {
    std::lock_guard lock(mutex_);
    if (expiry > now_) {
      // The counter keeps keys unique: two waits for the same expiry become {t, 1} and {t, 2}, and
      // fire in that order.
      wait->key = {expiry, ++armings_};
      armed_.emplace(wait->key, wait);
      changed_.notify_all();
      return;
    }
  }
  fire(wait);
}

void VirtualClock::disarm(const Wait& wait) {
  std::lock_guard lock(mutex_);
  // Erases nothing if advance already took the wait out, or if it was due when armed and kept its
  // zero key, since numbering starts at 1.
  armed_.erase(wait.key);
}

// A wait that ended meanwhile (cancelled, or its timer set anew) stays ended.
void VirtualClock::fire(const std::shared_ptr<Wait>& wait) {
  asio::post(wait->executor, [wait] {
    if (wait->timer != nullptr) wait->timer->expire();
  });
}

}  // namespace relay
