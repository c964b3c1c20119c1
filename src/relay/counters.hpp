// What the relay counts for its metrics. Each event loop has its own set,
// written only by that loop's thread with plain relaxed stores (no locked
// instruction, no cache line shared with another loop); a scrape sums every
// loop's set. Counters only grow.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "policy/admission.hpp"
#include "policy/budget.hpp"

namespace relay {

class Counter {
 public:
  // Only the owning loop's thread may add.
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// How a connection's handshake ended: "ok" for a room request accepted or an
// assignment request served, otherwise the failure.
enum class HandshakeOutcome : std::size_t {
  ok,
  eof,                // the client closed before a whole first frame
  readError,          // the first frame failed otherwise (deadline, bad length, socket error)
  invalidMessage,     // neither a room nor an assignment request
  emptyRoom,          // "room:" with no name
  authRequiredWrite,  // "auth-required" could not be written
  authReadError,      // the password frame failed
  authFailed,         // the wrong password
  okWrite,            // "ok" could not be written
  authLockedOut,      // a password from an address locked out for its wrong guesses
  count
};

// Why a pair ended: by the first of its directions to end.
enum class PairEnd : std::size_t {
  closed,   // end of stream
  idle,     // the idle limit passed
  timeout,  // a write did not finish by its deadline
  error,    // any other read or write failure
  drain,    // ended by the drain of a stopping relay
  budget,   // the transfer budget of the period was spent
  count
};

enum class AssignOutcome : std::size_t { assigned, unsupported, error, count };

template <typename Enum>
using PerValue = std::array<Counter, static_cast<std::size_t>(Enum::count)>;

struct alignas(64) LoopCounters {
  Counter accepted;
  Counter acceptErrors;
  // Connections from a trusted balancer closed for want of a valid PROXY header.
  Counter proxyRefused;
  Counter bytes;
  Counter pairs;
  PerValue<HandshakeOutcome> handshakes;
  PerValue<PairEnd> pairsEnded;
  PerValue<AssignOutcome> assigns;
  PerValue<Limit> refused;
  PerValue<BudgetScope> budgetRefused;
  // Sockets of ended pairs that lingered before closing, those whose linger
  // is over, and those closed at once because too many lingered.
  Counter lingerStarted;
  Counter lingerEnded;
  Counter lingerRefused;

  // Sockets lingering now. Another thread's relaxed reads may see an end
  // before its start: never below zero.
  std::uint64_t lingering() const {
    const std::uint64_t ended = lingerEnded.read();
    const std::uint64_t started = lingerStarted.read();
    return started > ended ? started - ended : 0;
  }
  void count(HandshakeOutcome o) { handshakes[static_cast<std::size_t>(o)].add(); }
  void count(PairEnd e) { pairsEnded[static_cast<std::size_t>(e)].add(); }
  void count(AssignOutcome o) { assigns[static_cast<std::size_t>(o)].add(); }
  void count(Limit l) { refused[static_cast<std::size_t>(l)].add(); }
  void count(BudgetScope s) { budgetRefused[static_cast<std::size_t>(s)].add(); }
};

// The label value of each kind, as the metrics show it.
std::string_view labelOf(HandshakeOutcome outcome);
std::string_view labelOf(PairEnd end);
std::string_view labelOf(AssignOutcome outcome);
std::string_view labelOf(Limit limit);
std::string_view labelOf(BudgetScope scope);

// A sum over every loop, with the gauges read at the same moment.
struct RelayFigures {
  std::uint64_t accepted = 0;
  std::uint64_t acceptErrors = 0;
  std::uint64_t proxyRefused = 0;
  std::uint64_t bytes = 0;
  std::uint64_t pairs = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(HandshakeOutcome::count)> handshakes{};
  std::array<std::uint64_t, static_cast<std::size_t>(PairEnd::count)> pairsEnded{};
  std::array<std::uint64_t, static_cast<std::size_t>(AssignOutcome::count)> assigns{};
  std::array<std::uint64_t, static_cast<std::size_t>(Limit::count)> refused{};
  std::array<std::uint64_t, static_cast<std::size_t>(BudgetScope::count)> budgetRefused{};
  std::int64_t connectionsOpen = 0;
  std::int64_t roomsWaiting = 0;
  std::int64_t pairsActive = 0;
  std::int64_t socketsLingering = 0;
  std::uint64_t lingerRefused = 0;
  // With a transfer budget only: the budget families are shown, and what is
  // left of the total budget when there is one.
  bool budgeted = false;
  std::optional<std::uint64_t> budgetRemaining;
  std::uint64_t budgetLimit = 0;  // the total budget's cap

  void add(const LoopCounters& loop);
};

}  // namespace relay
