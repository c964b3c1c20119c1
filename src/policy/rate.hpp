// Token buckets for the bandwidth limits. A bucket fills at its rate up to
// one second's worth (the burst). A reader reserves tokens before it reads
// and waits until its reservation is covered; reservations queue behind one
// another, so readers sharing a bucket take turns in the order they asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace relay {

struct RateLimits {
  std::uint64_t perPair = 0;  // bytes per second in each direction of a pair; 0: none
  std::uint64_t total = 0;    // bytes per second over the whole relay; 0: none
};

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(std::uint64_t rate, Clock::time_point now);

  // Takes bytes from the bucket (it may go below zero) and returns how long
  // the caller must wait until they are covered.
  Clock::duration reserve(std::uint64_t bytes, Clock::time_point now);
  // Gives back what a reservation did not use.
  void refund(std::uint64_t bytes);

  // The amount worth reserving at once: a small slice of a second, so that
  // readers sharing the bucket take short turns.
  std::uint64_t slice() const;

 private:
  void refill(Clock::time_point now);

  double rate_;
  double tokens_;
  Clock::time_point last_;
};

// A bucket that the threads of every event loop share.
class SharedBucket {
 public:
  SharedBucket(std::uint64_t rate, TokenBucket::Clock::time_point now) : bucket_(rate, now) {}

  TokenBucket::Clock::duration reserve(std::uint64_t bytes, TokenBucket::Clock::time_point now) {
    std::lock_guard lock(mu_);
    return bucket_.reserve(bytes, now);
  }
  void refund(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    bucket_.refund(bytes);
  }
  std::uint64_t slice() const { return bucket_.slice(); }

 private:
  std::mutex mu_;  // guards bucket_'s tokens
  TokenBucket bucket_;
};

}  // namespace relay
