/*
 * Refills a bucket lazily from the times its callers pass in, and lets reservations drive it into
 * debt, which becomes the caller's wait.
 */
#include "policy/rate.hpp"

#include <algorithm>

namespace relay {

namespace {
// Turns per second when a bucket is shared; also the cap on one read.
constexpr double slicesPerSecond = 64;
}  // namespace

TokenBucket::TokenBucket(std::uint64_t rate, Clock::time_point now)
    : rate_(static_cast<double>(rate)), tokens_(rate_), last_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  // Threads sharing a bucket may arrive with slightly older times; these add nothing and never
  // move last_ back.
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(rate_, tokens_ + elapsed * rate_);
  last_ = now;
}

TokenBucket::Clock::duration TokenBucket::reserve(std::uint64_t bytes, Clock::time_point now) {
  refill(now);
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ >= 0) return Clock::duration::zero();
  // At rate 1000, an empty bucket asked for 250 bytes drops to -250 and gives 0.25 s. The rate
  // must not be zero.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / rate_));
}

void TokenBucket::refund(std::uint64_t bytes) {
  tokens_ = std::min(rate_, tokens_ + static_cast<double>(bytes));
}

// At least 1, so that rates below 64 still progress. It reads only rate_, which stays fixed after
// construction, so SharedBucket needs no lock here.
std::uint64_t TokenBucket::slice() const {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate_ / slicesPerSecond));
}

}  // namespace relay
