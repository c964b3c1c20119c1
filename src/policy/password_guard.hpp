// Password guessing, counted per source address (the address the admission
// limits count under: an IPv4 address or an IPv6 /64). An address may make
// a few wrong guesses within a window; a wrong guess beyond them locks it out
// of password attempts for a while, during which even the right password is
// refused, so that a lock-out cannot be used to test guesses. A right answer
// clears nothing: otherwise a guesser sharing an address with a real user
// would be let off whenever that user logs in. Other addresses are never
// slowed: a verdict is one look-up under a lock, with no waiting.
//
// At most a set number of addresses are remembered; a new address with a
// wrong guess takes the place of the one whose last attempt is the oldest.
// An address that keeps trying stays remembered, so only as many other
// addresses guessing in between can make it forgotten, which gives no more
// guesses than those addresses have of their own. An address is never
// refused for what others did.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "policy/admission.hpp"
#include "runtime/timings.hpp"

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
    AddressKey address;
    std::uint32_t failures = 0;
    Clock::time_point windowStart;
    Clock::time_point lockedUntil;
  };
  using ByLastAttempt = std::list<Record>;  // the oldest first

  Record& remember(const AddressKey& address);
  Verdict countFailure(Record& record, Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mu_;  // guards the rest
  ByLastAttempt records_;
  std::unordered_map<AddressKey, ByLastAttempt::iterator, AddressKeyHash> table_;
};

}  // namespace relay
