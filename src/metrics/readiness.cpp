/*
 * Tests draining, then capacity, then budget, and reports the first that applies.
 */
#include "metrics/readiness.hpp"

namespace relay::metrics {

std::string_view Readiness::reason() const {
  if (draining_) return "draining";
  if (capacity_) {
    const auto [open, limit] = capacity_();
    // A negative count is excluded before the cast, which would turn it into a huge number and
    // report "full".
    if (limit > 0 && open >= 0 && static_cast<std::uint64_t>(open) >= limit) return "full";
  }
  if (budgetSpent_ && budgetSpent_()) return "budget";
  return {};
}

void collectReadiness(Exposition& out, const Readiness& readiness) {
  out.gauge("relay_ready", "Whether a new pair can be taken now (1) or not (0); see /readyz.",
            std::int64_t{readiness.reason().empty() ? 1 : 0});
}

}  // namespace relay::metrics
