// A timer on a RelayClock, with the part of asio::steady_timer's interface
// the relay uses. On the monotonic clock it is a plain asio::steady_timer:
// each call is the Asio call behind one branch, with no allocation and no
// virtual call. On a VirtualClock each wait is still an Asio wait on that
// timer (so executors, completion tokens and cancellation stay Asio's), armed
// for ever, and the clock ends it as expired (virtual_clock.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/virtual_clock.hpp"

namespace relay {

// A virtual wait's handler, told "expired" when the clock fired the wait.
template <typename Handler>
struct VirtualTimerCompletion {
  Handler handler;
  std::shared_ptr<VirtualClock::Wait> wait;
  void operator()(error_code error) { std::move(handler)(wait->expired ? error_code{} : error); }
};

class Timer {
 public:
  using time_point = RelayClock::time_point;
  using duration = RelayClock::duration;
  using executor_type = asio::steady_timer::executor_type;

  Timer(const executor_type& executor, RelayClock clock);
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  // As asio::steady_timer's: setting the expiry and cancel() end every
  // pending wait with operation_aborted and return how many they ended.
  time_point expiry() const;
  std::size_t expires_at(time_point expiry);
  std::size_t expires_after(duration fromNow);
  std::size_t cancel();
  executor_type get_executor() { return timer_.get_executor(); }

  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = this](auto handler) { self->startWait(std::move(handler)); }, token);
  }

 private:
  friend class VirtualClock;

  // Under a virtual clock only, so that on the monotonic clock a Timer is an
  // Asio timer and a null pointer: the clock, the expiry (the Asio timer's
  // is for ever) and the waits not yet ended.
  struct VirtualState {
    VirtualClock& clock;
    time_point expiry{};
    std::vector<std::shared_ptr<VirtualClock::Wait>> waits;
  };

  template <typename Handler>
  void startWait(Handler handler) {
    if (!virtual_) {
      timer_.async_wait(std::move(handler));
      return;
    }
    auto wait = std::make_shared<VirtualClock::Wait>();
    wait->executor = timer_.get_executor();
    wait->timer = this;
    timer_.async_wait(VirtualTimerCompletion<Handler>{std::move(handler), wait});
    virtual_->waits.push_back(wait);
    virtual_->clock.arm(wait, virtual_->expiry);
  }
  // The virtual clock's firing, on this timer's executor.
  void expire();
  // Ends the virtual waits (not expired) and returns how many Asio waits ended.
  std::size_t endVirtualWaits();
  void adoptWaits();

  asio::steady_timer timer_;
  std::unique_ptr<VirtualState> virtual_;
};

}  // namespace relay

// A virtual wait's handler runs where, and with what, the wrapped one would.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct boost::asio::associator<Associator, relay::VirtualTimerCompletion<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const relay::VirtualTimerCompletion<Handler>& completion) noexcept {
    return Associator<Handler, DefaultCandidate>::get(completion.handler);
  }
  static auto get(const relay::VirtualTimerCompletion<Handler>& completion,
                  const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(completion.handler, candidate)) {
    return Associator<Handler, DefaultCandidate>::get(completion.handler, candidate);
  }
};
