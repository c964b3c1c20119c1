#include "runtime/timer.hpp"

namespace relay {

Timer::Timer(const executor_type& executor, RelayClock clock) : timer_(executor) {
  if (VirtualClock* source = clock.virtualSource()) {
    virtual_ = std::make_unique<VirtualState>(VirtualState{*source, {}, {}});
    // The Asio wait then only ever ends by a cancel.
    timer_.expires_at(time_point::max());
  }
}

Timer::Timer(Timer&& other) noexcept
    : timer_(std::move(other.timer_)), virtual_(std::move(other.virtual_)) {
  adoptWaits();
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this == &other) return *this;
  if (virtual_) endVirtualWaits();
  timer_ = std::move(other.timer_);
  virtual_ = std::move(other.virtual_);
  adoptWaits();
  return *this;
}

// The Asio timer's own destructor ends its waits, aborted.
Timer::~Timer() {
  if (virtual_) endVirtualWaits();
}

void Timer::adoptWaits() {
  if (!virtual_) return;
  for (const auto& wait : virtual_->waits) wait->timer = this;
}

Timer::time_point Timer::expiry() const { return virtual_ ? virtual_->expiry : timer_.expiry(); }

std::size_t Timer::expires_at(time_point expiry) {
  if (!virtual_) return timer_.expires_at(expiry);
  const std::size_t ended = endVirtualWaits();
  virtual_->expiry = expiry;
  return ended;
}

std::size_t Timer::expires_after(duration fromNow) {
  if (!virtual_) return timer_.expires_after(fromNow);
  return expires_at(virtual_->clock.now() + fromNow);
}

std::size_t Timer::cancel() { return virtual_ ? endVirtualWaits() : timer_.cancel(); }

std::size_t Timer::endVirtualWaits() {
  for (const auto& wait : virtual_->waits) {
    wait->timer = nullptr;
    virtual_->clock.disarm(*wait);
  }
  virtual_->waits.clear();
  return timer_.cancel();
}

// Every pending wait shares the one expiry, so all of them are due.
void Timer::expire() {
  for (const auto& wait : virtual_->waits) wait->expired = true;
  endVirtualWaits();
}

}  // namespace relay
