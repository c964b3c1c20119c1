// Password guessing, counted per source address (the address the admission
// limits count under: an IPv4 address or an IPv6 /64). An address may make
// a few wrong guesses within a window; a wrong guess beyond them locks it out
// of password attempts for a while, during which even the right password is
// refused, so that a lock-out cannot be used to test guesses. A right answer
// clears nothing: otherwise a guesser sharing an address with a real user
// would be let off whenever that user logs in. Other addresses are never
// slowed: a verdict is one look-up under a lock, with no waiting.
//
// At most a set number of addresses are remembered (those with a wrong
// guess in their window or a lock-out running); past that, new addresses
// share one allowance, so many addresses cannot grow the table or escape
// the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "relay/admission.hpp"
#include "relay/timings.hpp"

namespace relay {

class PasswordGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = Timings::PasswordGuesses;
  enum class Verdict { accepted, wrong, lockedOut };

  explicit PasswordGuard(Limits limits) : limits_(limits) {}

  // One password answer from address: the verdict, the lock-out first.
  Verdict answer(const AddressKey& address, bool right, Clock::time_point now);
  // Addresses remembered (for tests).
  std::size_t addresses() const;

 private:
  struct Record {
    std::uint32_t failures = 0;
    Clock::time_point windowStart;
    Clock::time_point lockedUntil;
  };
  // The address's record, or the shared one; nullptr when it has none.
  Record* find(const AddressKey& address);
  Record& recordFor(const AddressKey& address, Clock::time_point now);
  bool expired(const Record& record, Clock::time_point now) const;
  Verdict countFailure(Record& record, Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mu_;  // guards the rest
  std::unordered_map<AddressKey, Record, AddressKeyHash> table_;
  Record shared_;
  bool sharing_ = false;         // the table was full when an address came: shared_ counts
  Clock::time_point nextSweep_;  // a full table is swept at most once a second
};

}  // namespace relay
