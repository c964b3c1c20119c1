#include "relay/timer.hpp"

namespace relay {

Timer::Timer(const executor_type& executor, RelayClock clock)
    : timer_(executor), virtual_(clock.virtualSource()) {
  // Under a virtual clock the Asio wait only ever ends by a cancel.
  if (virtual_ != nullptr) timer_.expires_at(time_point::max());
}

Timer::Timer(Timer&& other) noexcept
    : timer_(std::move(other.timer_)),
      virtual_(other.virtual_),
      expiry_(other.expiry_),
      waits_(std::move(other.waits_)) {
  for (const auto& wait : waits_) wait->timer = this;
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this == &other) return *this;
  endVirtualWaits();
  timer_ = std::move(other.timer_);
  virtual_ = other.virtual_;
  expiry_ = other.expiry_;
  waits_ = std::move(other.waits_);
  for (const auto& wait : waits_) wait->timer = this;
  return *this;
}

// The Asio timer's own destructor ends its waits, aborted.
Timer::~Timer() {
  for (const auto& wait : waits_) {
    wait->timer = nullptr;
    virtual_->disarm(*wait);
  }
}

Timer::time_point Timer::expiry() const { return virtual_ == nullptr ? timer_.expiry() : expiry_; }

std::size_t Timer::expires_at(time_point expiry) {
  if (virtual_ == nullptr) return timer_.expires_at(expiry);
  const std::size_t ended = endVirtualWaits();
  expiry_ = expiry;
  return ended;
}

std::size_t Timer::expires_after(duration fromNow) {
  if (virtual_ == nullptr) return timer_.expires_after(fromNow);
  return expires_at(virtual_->now() + fromNow);
}

std::size_t Timer::cancel() { return virtual_ == nullptr ? timer_.cancel() : endVirtualWaits(); }

std::size_t Timer::endVirtualWaits() {
  for (const auto& wait : waits_) {
    wait->timer = nullptr;
    virtual_->disarm(*wait);
  }
  waits_.clear();
  return timer_.cancel();
}

// Every pending wait shares the one expiry, so all of them are due.
void Timer::expire() {
  for (const auto& wait : waits_) {
    wait->expired = true;
    wait->timer = nullptr;
    virtual_->disarm(*wait);
  }
  waits_.clear();
  timer_.cancel();
}

}  // namespace relay
