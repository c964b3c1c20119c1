// Forwarding between the two connections of a pair.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "policy/address_key.hpp"
#include "policy/read_gate.hpp"
#include "relay/counters.hpp"
#include "relay/forwarding_buffers.hpp"
#include "runtime/asio.hpp"
#include "runtime/timings.hpp"

namespace relay {

// One direction of a pair as a live upgrade carries it to the new process.
struct CarriedDirection {
  std::int64_t count = 0;  // bytes forwarded so far
  std::string pending;     // read into a copy buffer, not yet written
  // A splice pipe (both ends) holding pipePending bytes not yet written.
  int pipeRead = -1;
  int pipeWrite = -1;
  std::uint64_t pipePending = 0;
  bool operator==(const CarriedDirection&) const = default;
};

// A pair as a live upgrade carries it. The descriptors stay the pair's own
// until it is abandoned.
struct CarriedPair {
  int first = -1;
  int second = -1;
  std::string room;
  // The monotonic clock, which every process of the host shares, in
  // nanoseconds: the idle limit goes on counting from the real last byte.
  std::int64_t lastActivity = 0;
  CarriedDirection sent;      // first to second
  CarriedDirection received;  // second to first
  // What each client was admitted under, and its bytes count under.
  AddressKey firstSource{};
  AddressKey secondSource{};
  bool operator==(const CarriedPair&) const = default;
};

// What the loop (a drain or a live upgrade) can ask of a pair; on the pair's
// loop only.
class PairControl {
 public:
  virtual ~PairControl() = default;
  // Ends the pair, counted as drained.
  virtual void end() = 0;
  // Stops moving bytes and waiting, and tells the pair's state; none when
  // the pair is already ending (it then ends as it would have).
  virtual std::optional<CarriedPair> freeze() = 0;
  // Moves bytes again, as if it had never stopped.
  virtual void thaw() = 0;
  // After another process took the pair over: closes this process's
  // descriptors (the connections stay open in the other) and gives back
  // its share of the figures and limits, with no count and no line.
  virtual void abandon() = 0;
};

// The pairs forwarding on one event loop, so that a drain can end them and
// a live upgrade carry them. Touched only on that loop's thread.
class PairList {
 public:
  std::uint64_t add(std::weak_ptr<PairControl> pair);
  void remove(std::uint64_t id);
  // Ends every pair in the list, counted as drained.
  void endAll();
  std::vector<std::shared_ptr<PairControl>> all() const;

 private:
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<PairControl>> pairs_;
};

// What a pair takes from its server and event loop; all of it must outlive
// the pair.
struct PairSetup {
  const Timings* timings = nullptr;
  LoopCounters* counters = nullptr;  // the loop's: bytes forwarded, how the pair ended
  PairList* pairs = nullptr;         // the loop's
  ReadLimits limits{};               // what each direction's read gate comes from
  AddressKey firstSource{};          // what each client's bytes count under
  AddressKey secondSource{};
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

// As pipe, for a pair that another process handed over: the bytes it had
// read and not yet written go out first, its byte counts and idle measure
// go on. The pair is not counted again in the loop's pairs.
void adoptPair(tcp::socket first, tcp::socket second, CarriedPair carried, const PairSetup& setup,
               std::function<void()> closing, std::function<void()> done);

}  // namespace relay
