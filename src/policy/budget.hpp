// Transfer budgets: how many bytes the relay may relay in a calendar period
// (a UTC day or month), over the whole relay and per source address. The
// total counts each relayed byte once, when it is written on; a source's
// budget counts the bytes the relay receives from it.
//
// A pair reserves a slice of the budget just before each read and settles
// it right after, so the bytes relayed never pass a cap and what a read did
// not use is free for others at once. Every event loop charges the one
// budget: each reservation and settlement takes its lock once.
//
// The sources table holds at most a bound of addresses. A new address at the
// bound evicts the one that has used least, so a source cannot clear its own
// usage by filling the table with others: it would have to make every other
// entry use more than itself first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "policy/address_key.hpp"

namespace relay {

enum class BudgetPeriod { day, month };

// The transfer budgets; the metrics label them.
enum class BudgetScope : std::size_t { total, perSource, count };

struct BudgetCap {
  std::uint64_t bytes = 0;  // 0: none
  BudgetPeriod period = BudgetPeriod::day;
};

struct BudgetLimits {
  BudgetCap total;      // bytes relayed by the whole relay
  BudgetCap perSource;  // bytes received from one source address
  bool any() const { return total.bytes != 0 || perSource.bytes != 0; }
};

// "BYTES/PERIOD": a whole number of bytes of at least 1, optionally followed
// by K, M, G or T (powers of 1024), then "/day" or "/month".
std::optional<BudgetCap> parseBudget(std::string_view text);

std::string_view periodName(BudgetPeriod period);  // "day" or "month"
std::optional<BudgetPeriod> periodNamed(std::string_view name);

// The first day of the period (UTC) that holds day, and of the next one.
std::chrono::sys_days periodStart(BudgetPeriod period, std::chrono::sys_days day);
std::chrono::sys_days nextPeriodStart(BudgetPeriod period, std::chrono::sys_days start);

// What the budget file keeps: each budget's period and what it used.
struct BudgetUsage {
  struct Period {
    BudgetPeriod kind = BudgetPeriod::day;
    std::chrono::sys_days start{};
    bool operator==(const Period&) const = default;
  };
  std::optional<Period> totalPeriod;  // with a total budget
  std::uint64_t total = 0;
  std::optional<Period> perSourcePeriod;  // with a per-source budget
  std::vector<std::pair<AddressKey, std::uint64_t>> sources;
};

class Budget {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::size_t defaultSourceBound = 65536;

  // No clock: the system's.
  explicit Budget(BudgetLimits limits, WallClock clock = {},
                  std::size_t sourceBound = defaultSourceBound);

  struct Grant {
    std::uint64_t bytes = 0;
    // With no bytes: the budget whose cap is reached. With neither, reads on
    // other loops hold what is left for a moment: try again shortly.
    std::optional<BudgetScope> spent;
    // Which periods granted it: a grant of a period that has ended settles
    // into nothing.
    std::uint64_t totalPeriod = 0;
    std::uint64_t sourcePeriod = 0;
  };
  // Before a read from source of at most want bytes.
  Grant reserve(const AddressKey& source, std::uint64_t want);
  // After that read: the bytes read stay charged, the rest goes back.
  void settle(const AddressKey& source, const Grant& grant, std::uint64_t read);
  // Bytes read under grant but never written on: the total does not count
  // them.
  void unwritten(std::uint64_t bytes, const Grant& grant);

  // The budget that refuses a room request from source now, if any.
  std::optional<BudgetScope> refuses(const AddressKey& source);
  // What is left of the total budget; nothing without one.
  std::optional<std::uint64_t> totalRemaining();

  const BudgetLimits& limits() const { return limits_; }
  std::size_t sources() const;

  // The usage of the current periods, and its restoration from a file: a
  // budget takes the usage recorded for its own current period, whatever the
  // cap was then, and nothing from another period.
  BudgetUsage usage();
  void restore(const BudgetUsage& usage);
  // In place of what it has: the usage a live upgrade hands over, which is
  // newer than the file's.
  void replace(const BudgetUsage& usage);

 private:
  struct Scope {
    BudgetCap cap;
    std::chrono::sys_days start{};
    std::chrono::sys_days end{};
  };
  struct Entry {
    std::uint64_t used = 0;
    std::uint64_t held = 0;  // reserved by reads under way
  };
  struct ByUse {
    bool operator()(const std::pair<std::uint64_t, AddressKey>& a,
                    const std::pair<std::uint64_t, AddressKey>& b) const;
  };
  using Table = std::unordered_map<AddressKey, Entry, AddressKeyHash>;

  // Under mu_.
  void restoreLocked(const BudgetUsage& usage);
  void rollOver();
  bool roll(Scope& scope, std::chrono::sys_days today);
  Table::iterator entryFor(const AddressKey& source);
  void setUsed(Table::iterator entry, std::uint64_t used);
  void dropIfUnused(Table::iterator entry);

  const BudgetLimits limits_;
  const WallClock clock_;
  const std::size_t sourceBound_;

  mutable std::mutex mu_;  // guards everything below
  Scope total_;
  std::uint64_t totalPeriod_ = 0;
  std::uint64_t totalUsed_ = 0;
  std::uint64_t totalHeld_ = 0;
  Scope perSource_;
  std::uint64_t sourcePeriod_ = 0;
  Table table_;
  std::set<std::pair<std::uint64_t, AddressKey>, ByUse> byUse_;  // the table's sources by use
};

}  // namespace relay
