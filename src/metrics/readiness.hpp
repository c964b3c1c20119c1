// Whether the relay can take a new pair now: what /readyz answers and what
// relay_ready shows. A relay that cannot says why in one word, so that an
// operator reads the cause from the probe without the logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "metrics/exposition.hpp"

namespace relay::metrics {

class Readiness {
 public:
  struct Capacity {
    std::int64_t connectionsOpen = 0;
    std::uint64_t connectionLimit = 0;  // 0: no limit
  };
  using CapacityProbe = std::function<Capacity()>;
  // Whether the total transfer budget of the period is spent.
  using BudgetProbe = std::function<bool()>;

  // Without a probe the relay is ready until it drains.
  explicit Readiness(CapacityProbe capacity = {}, BudgetProbe budgetSpent = {})
      : capacity_(std::move(capacity)), budgetSpent_(std::move(budgetSpent)) {}

  // Any thread; for good: a drain is never taken back.
  void setDraining() { draining_ = true; }
  bool draining() const { return draining_; }

  // Empty while a new pair can be taken; otherwise "draining", "full" or
  // "budget".
  std::string_view reason() const;

 private:
  CapacityProbe capacity_;
  BudgetProbe budgetSpent_;
  std::atomic<bool> draining_{false};
};

// relay_ready 1 or 0.
void collectReadiness(Exposition& out, const Readiness& readiness);

}  // namespace relay::metrics
