// What may be read next in one direction of a pair: rate limits (the pair's
// own and the relay-wide one) and the transfer budget each gate a read. A
// gate is asked before each read and settled right after it with what was
// actually read; the time comes in as a value, so a gate never reads a clock.
//
// Each gate answers the same way (ReadPermit) and is asked and settled the
// same way; ReadGate puts them together in their order. The gates live in the pair's record: asking
// and settling allocate nothing, and a pair with neither limit asks nothing of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "policy/address_key.hpp"
#include "policy/budget.hpp"
#include "policy/rate.hpp"

namespace relay {

using GateClock = std::chrono::steady_clock;

// A gate's answer to "how much may I read now".
struct ReadPermit {
  enum class Verdict : std::uint8_t {
    allow,  // read at most bytes
    sleep,  // ask again at until
    end,    // never again: spent is the budget that is spent
  };
  Verdict verdict = Verdict::allow;
  std::size_t bytes = 0;
  GateClock::time_point until{};
  BudgetScope spent = BudgetScope::total;

  static ReadPermit allow(std::size_t bytes) { return {Verdict::allow, bytes, {}, {}}; }
  static ReadPermit sleep(GateClock::time_point until) { return {Verdict::sleep, 0, until, {}}; }
  static ReadPermit end(BudgetScope spent) { return {Verdict::end, 0, {}, spent}; }
};

// The limits a pair's gates come from; all of them must outlive the pair.
struct ReadLimits {
  std::uint64_t pairRate = 0;         // bytes per second in each direction; 0: unlimited
  SharedBucket* totalRate = nullptr;  // the relay-wide limit, if any
  Budget* budget = nullptr;           // the transfer budget, if any
};

// The rate limits: a read reserves a slice of tokens from the direction's
// own bucket and the relay-wide one, sleeps until the reservation is
// covered, reads at most that much and gives back what it did not use. A
// reservation made is kept across a sleep, so the read after it asks for
// nothing more.
class RateGate {
 public:
  RateGate(std::uint64_t pairRate, SharedBucket* totalRate, GateClock::time_point now);

  bool limits() const { return own_.has_value() || shared_ != nullptr; }
  ReadPermit ask(std::size_t want, GateClock::time_point now);
  void settle(std::size_t read);

 private:
  std::optional<TokenBucket> own_;
  SharedBucket* shared_;
  std::uint64_t reserved_ = 0;  // tokens held for the next read
};

// The transfer budget: reserved only around the read itself, so that no
// pair sits on budget that others could use.
class BudgetGate {
 public:
  // How soon to ask again when reads on other loops hold the rest of the
  // budget for the moment.
  static constexpr auto retry = std::chrono::milliseconds(1);

  BudgetGate(Budget* budget, const AddressKey& source) : budget_(budget), source_(source) {}

  bool limits() const { return budget_ != nullptr; }
  ReadPermit ask(std::size_t want, GateClock::time_point now);
  void settle(std::size_t read);
  // Bytes of the last chunk read that were never written on.
  void unwritten(std::size_t bytes);
  const AddressKey& source() const { return source_; }

 private:
  Budget* budget_;
  AddressKey source_;         // what the direction's bytes count under
  Budget::Grant grant_;       // held for the read under way
  Budget::Grant chunkGrant_;  // what the chunk being written was read under
};

// One direction's gates in their order: the rate first, then the budget for
// what the rate allows. A budget that is spent gives the rate's reservation
// back; a budget held elsewhere for a moment keeps it for the retry.
class ReadGate {
 public:
  ReadGate(const ReadLimits& limits, const AddressKey& source, GateClock::time_point now)
      : rate_(limits.pairRate, limits.totalRate, now), budget_(limits.budget, source) {}

  // False: every answer is "allow what you want", whatever the time.
  bool limits() const { return rate_.limits() || budget_.limits(); }
  ReadPermit ask(std::size_t want, GateClock::time_point now);
  void settle(std::size_t read);
  void unwritten(std::size_t bytes);
  const AddressKey& source() const { return budget_.source(); }

 private:
  RateGate rate_;
  BudgetGate budget_;
};

}  // namespace relay
