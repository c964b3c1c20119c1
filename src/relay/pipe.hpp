// Forwarding between the two connections of a pair.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "relay/asio.hpp"
#include "relay/budget.hpp"
#include "relay/counters.hpp"
#include "relay/rate.hpp"
#include "relay/timings.hpp"

namespace relay {

// The pairs forwarding on one event loop, so that a drain can end them.
// Touched only on that loop's thread.
class PairList {
 public:
  std::uint64_t add(std::function<void()> end);
  void remove(std::uint64_t id);
  // Ends every pair in the list, counted as drained.
  void endAll();

 private:
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> ends_;
};

// What a pair takes from its server and event loop; all of it must outlive
// the pair.
struct PairSetup {
  const Timings* timings = nullptr;
  LoopCounters* counters = nullptr;   // the loop's: bytes forwarded, how the pair ended
  PairList* pairs = nullptr;          // the loop's
  std::uint64_t pairRate = 0;         // bytes per second in each direction; 0: unlimited
  SharedBucket* totalRate = nullptr;  // the relay-wide limit, if any
  Budget* budget = nullptr;           // the transfer budget, if any
  AddressKey firstSource;             // what each client's bytes count under
  AddressKey secondSource;
};

// Copies bytes both ways, unchanged and in order, until either side ends, a
// read or write fails, or the whole pair has been idle for the idle limit.
// Then calls closing and closes first, then second; once both directions
// have ended, it calls done and then logs the byte counts, so that whoever
// reads that line finds the pair gone from the figures. Every forwarded
// chunk is counted as it goes. A rate limit delays reading; the time a
// direction waits for its rate does not count against the pair. A transfer
// budget limits each read to what it still allows; once it allows nothing,
// the pair ends.
//
// Returns at once: the pair owns both sockets from here on and runs on their
// (single-threaded) executor, without a coroutine frame of its own, so that
// an idle pair costs little memory.
void pipe(tcp::socket first, tcp::socket second, std::string room, const PairSetup& setup,
          std::function<void()> closing, std::function<void()> done);

}  // namespace relay
