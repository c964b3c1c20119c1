/*
 * Runs the collectors while holding the lock, so a collector must not call add or render on its
 * registry.
 */
#include "metrics/registry.hpp"

namespace relay::metrics {

void Registry::add(Collector collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::render() const {
  Exposition out;
  std::lock_guard lock(mu_);
  for (const auto& collect : collectors_) collect(out);
  return out.text();
}

}  // namespace relay::metrics
