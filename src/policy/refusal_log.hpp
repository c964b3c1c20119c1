// A log of refusals that cannot be flooded: a line a second per kind of
// refusal (and per address, for a few addresses at a time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "policy/address_key.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/timer.hpp"

namespace relay {

// The refusal log: at most one line per kind of refusal per second, with the
// number of refusals of that kind since its previous line, for example
//   "[admission] refused N connections from ADDRESS: REASON"
// Refusals in the quiet second are reported by a line at its end. A log kept
// per address has the same rule for each address and kind, for at most a
// given number of addresses at a time (those with a line in the last
// second); past them, addresses share their kind's line. Callable from any
// thread; the counting and the timers run on the executor given.
class RefusalLog {
 public:
  // The line for refusals of one kind: how many since the previous line, and
  // the address of the last.
  using Describe = std::string (*)(std::size_t kind, std::uint64_t refusals,
                                   const AddressKey& last);

  // perAddress: how many addresses have lines of their own at a time; 0 for
  // a line per kind only. The second is on `clock`.
  RefusalLog(asio::any_io_executor executor, std::size_t kinds, Describe describe,
             std::size_t perAddress = 0, RelayClock clock = {});
  void refused(std::size_t kind, const AddressKey& address);

 private:
  using Clock = RelayClock;
  struct PerKind {
    std::uint64_t pending = 0;
    AddressKey last;
    std::optional<Clock::time_point> lastLine;
    std::unique_ptr<Timer> flush;
  };
  using PerAddress = std::unordered_map<AddressKey, PerKind, AddressKeyHash>;
  void record(std::size_t kind, const AddressKey& address);
  // The address's own state, when it has or can get one.
  PerKind* ownState(std::size_t kind, const AddressKey& address);
  void writeLine(std::size_t kind, PerKind& state, Clock::time_point now);
  void flushAt(std::size_t kind, PerKind& state, std::optional<AddressKey> own);
  void onFlush(std::size_t kind, std::optional<AddressKey> own);

  asio::any_io_executor executor_;
  RelayClock clock_;
  Describe describe_;
  std::vector<PerKind> kinds_;
  const std::size_t perAddress_;
  std::vector<PerAddress> addresses_;  // by kind, when perAddress_ != 0
};

}  // namespace relay
