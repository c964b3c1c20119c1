/*
 * Meters bytes against a total cap and a per-source cap, each with its own calendar period.
 * reserve turns free budget into held bytes, settle turns held bytes into used or free ones, and
 * unwritten takes back from the total what was read in vain. table_ holds the sources' figures and
 * byUse_ the same sources ordered by use, so the two change together. Periods advance lazily:
 * reserve and the queries of use roll over first, and the period numbers in a Grant keep late
 * settlements out of a newer period.
 */
#include "policy/budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <tuple>

#include "common/text.hpp"

namespace relay {
namespace {

using std::chrono::sys_days;

// Subtraction that stops at zero, where unsigned values would wrap around: minus(3, 5) is 0.
std::uint64_t minus(std::uint64_t from, std::uint64_t amount) {
  return from - std::min(from, amount);
}

sys_days today(const Budget::WallClock& clock) {
  return std::chrono::floor<std::chrono::days>(clock ? clock() : std::chrono::system_clock::now());
}

}  // namespace

std::optional<BudgetCap> parseBudget(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto bytes = parseByteSize(text.substr(0, slash));
  const auto period = periodNamed(text.substr(slash + 1));
  if (!bytes || *bytes == 0 || !period) return std::nullopt;
  return BudgetCap{*bytes, *period};
}

std::string_view periodName(BudgetPeriod period) {
  return period == BudgetPeriod::month ? "month" : "day";
}

std::optional<BudgetPeriod> periodNamed(std::string_view name) {
  if (name == "day") return BudgetPeriod::day;
  if (name == "month") return BudgetPeriod::month;
  return std::nullopt;
}

sys_days periodStart(BudgetPeriod period, sys_days day) {
  if (period == BudgetPeriod::day) return day;
  const std::chrono::year_month_day date(day);
  return sys_days(date.year() / date.month() / 1);
}

sys_days nextPeriodStart(BudgetPeriod period, sys_days start) {
  if (period == BudgetPeriod::day) return start + std::chrono::days(1);
  const std::chrono::year_month_day date(start);
  // Adding a month to the first carries into the next year: 2025-12-01 gives 2026-01-01.
  return sys_days(date.year() / date.month() / 1 + std::chrono::months(1));
}

bool Budget::ByUse::operator()(const std::pair<std::uint64_t, AddressKey>& a,
                               const std::pair<std::uint64_t, AddressKey>& b) const {
  // The address breaks ties; by use alone, the set would take two sources with equal use for one.
  return std::tie(a.first, a.second.v4, a.second.bytes) <
         std::tie(b.first, b.second.v4, b.second.bytes);
}

Budget::Budget(BudgetLimits limits, WallClock clock, std::size_t sourceBound)
    : limits_(limits),
      clock_(std::move(clock)),
      sourceBound_(std::max<std::size_t>(sourceBound, 1)) {
  const sys_days day = today(clock_);
  for (auto [scope, cap] : {std::pair{&total_, limits_.total}, {&perSource_, limits_.perSource}}) {
    scope->cap = cap;
    scope->start = periodStart(cap.period, day);
    scope->end = nextPeriodStart(cap.period, scope->start);
  }
}

Budget::Grant Budget::reserve(const AddressKey& source, std::uint64_t want) {
  std::lock_guard lock(mu_);
  rollOver();
  Grant grant;
  grant.totalPeriod = totalPeriod_;
  grant.sourcePeriod = sourcePeriod_;
  std::uint64_t allowed = want;
  if (const auto cap = limits_.total.bytes; cap != 0) {
    if (totalUsed_ >= cap) {
      grant.spent = BudgetScope::total;
      return grant;
    }
    // Held bytes count as gone: with a cap of 1000, 600 used and 300 held, a want of 200 gets 100.
    // The check above keeps cap - totalUsed_ from wrapping.
    allowed = std::min(allowed, minus(cap - totalUsed_, totalHeld_));
  }
  auto entry = table_.end();
  if (const auto cap = limits_.perSource.bytes; cap != 0) {
    const auto found = table_.find(source);
    const Entry current = found == table_.end() ? Entry{} : found->second;
    if (current.used >= cap) {
      grant.spent = BudgetScope::perSource;
      return grant;
    }
    allowed = std::min(allowed, minus(cap - current.used, current.held));
    // An entry is made just for a grant with bytes, so a source that gets nothing cannot evict
    // another.
    if (allowed > 0) entry = found != table_.end() ? found : entryFor(source);
  }
  if (allowed == 0) return grant;
  grant.bytes = allowed;
  if (limits_.total.bytes != 0) totalHeld_ += allowed;
  if (entry != table_.end()) entry->second.held += allowed;
  return grant;
}

void Budget::settle(const AddressKey& source, const Grant& grant, std::uint64_t read) {
  if (grant.bytes == 0) return;
  read = std::min(read, grant.bytes);
  std::lock_guard lock(mu_);
  // A settlement after a rollover finds another period number and is dropped, as the held bytes
  // were zeroed with the old period.
  if (limits_.total.bytes != 0 && grant.totalPeriod == totalPeriod_) {
    totalHeld_ = minus(totalHeld_, grant.bytes);
    totalUsed_ += read;
  }
  if (limits_.perSource.bytes != 0 && grant.sourcePeriod == sourcePeriod_) {
    auto entry = entryFor(source);  // found, unless another source evicted it meanwhile
    // Gives back the full grant and charges what was read: of 100 granted and 30 read, 70 are free
    // again. An entry remade after eviction has nothing held, so the subtraction must stop at
    // zero.
    entry->second.held = minus(entry->second.held, grant.bytes);
    setUsed(entry, entry->second.used + read);
    dropIfUnused(entry);
  }
}

void Budget::unwritten(std::uint64_t bytes, const Grant& grant) {
  if (limits_.total.bytes == 0 || bytes == 0) return;
  std::lock_guard lock(mu_);
  // Expects settle to have charged the bytes already. The source's use stays, since it did send
  // them.
  if (grant.totalPeriod == totalPeriod_) totalUsed_ = minus(totalUsed_, bytes);
}

std::optional<BudgetScope> Budget::refuses(const AddressKey& source) {
  std::lock_guard lock(mu_);
  rollOver();
  // Looks at used bytes alone: what reads hold for the moment does not refuse a room.
  if (limits_.total.bytes != 0 && totalUsed_ >= limits_.total.bytes) return BudgetScope::total;
  if (limits_.perSource.bytes != 0) {
    const auto found = table_.find(source);
    if (found != table_.end() && found->second.used >= limits_.perSource.bytes) {
      return BudgetScope::perSource;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Budget::totalRemaining() {
  if (limits_.total.bytes == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  rollOver();
  // Restored use may exceed a cap that has since been lowered; what is left is then 0.
  return minus(limits_.total.bytes, totalUsed_);
}

std::size_t Budget::sources() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

BudgetUsage Budget::usage() {
  std::lock_guard lock(mu_);
  rollOver();
  BudgetUsage usage;
  if (limits_.total.bytes != 0) {
    usage.totalPeriod = BudgetUsage::Period{limits_.total.period, total_.start};
    usage.total = totalUsed_;
  }
  if (limits_.perSource.bytes != 0) {
    usage.perSourcePeriod = BudgetUsage::Period{limits_.perSource.period, perSource_.start};
    usage.sources.reserve(table_.size());
    for (const auto& [key, entry] : table_) {
      if (entry.used > 0) usage.sources.emplace_back(key, entry.used);
    }
  }
  return usage;
}

void Budget::restore(const BudgetUsage& usage) {
  std::lock_guard lock(mu_);
  restoreLocked(usage);
}

void Budget::replace(const BudgetUsage& usage) {
  std::lock_guard lock(mu_);
  totalUsed_ = 0;
  for (auto entry = table_.begin(); entry != table_.end();) {
    setUsed(entry, 0);
    // An entry with held bytes stays, at zero use, because reads under way will still settle
    // against it.
    if (entry->second.held == 0) {
      byUse_.erase({0, entry->first});
      entry = table_.erase(entry);
    } else {
      ++entry;
    }
  }
  restoreLocked(usage);
}

void Budget::restoreLocked(const BudgetUsage& usage) {
  // Rolls first, so that the recorded period is compared with the one that holds today.
  rollOver();
  if (limits_.total.bytes != 0 &&
      usage.totalPeriod == BudgetUsage::Period{limits_.total.period, total_.start}) {
    totalUsed_ = usage.total;
  }
  if (limits_.perSource.bytes != 0 &&
      usage.perSourcePeriod == BudgetUsage::Period{limits_.perSource.period, perSource_.start}) {
    for (const auto& [key, used] : usage.sources) {
      if (used == 0) continue;
      auto entry = entryFor(key);
      setUsed(entry, entry->second.used + used);
    }
  }
}

// Each budget whose period has passed starts its next one at zero. Grants of
// the period that ended settle into nothing.
void Budget::rollOver() {
  const sys_days day = today(clock_);
  if (limits_.total.bytes != 0 && roll(total_, day)) {
    totalUsed_ = 0;
    totalHeld_ = 0;
    ++totalPeriod_;
  }
  if (limits_.perSource.bytes != 0 && roll(perSource_, day)) {
    table_.clear();
    byUse_.clear();
    ++sourcePeriod_;
  }
}

bool Budget::roll(Scope& scope, sys_days day) {
  if (day < scope.end) return false;
  // Computed from day and not from the old end, so that several idle periods are skipped in one
  // step.
  scope.start = periodStart(scope.cap.period, day);
  scope.end = nextPeriodStart(scope.cap.period, scope.start);
  return true;
}

// The source's entry, made at zero when missing; at the bound the least-used
// entry makes room.
Budget::Table::iterator Budget::entryFor(const AddressKey& source) {
  if (auto found = table_.find(source); found != table_.end()) return found;
  if (table_.size() >= sourceBound_ && !byUse_.empty()) {
    const auto least = byUse_.begin();
    // The table goes first: least->second is the key and dies with the byUse_ node.
    table_.erase(least->second);
    byUse_.erase(least);
  }
  // May rehash, so iterators taken before entryFor are not valid after it.
  const auto entry = table_.emplace(source, Entry{}).first;
  byUse_.emplace(0, source);
  return entry;
}

void Budget::setUsed(Table::iterator entry, std::uint64_t used) {
  if (entry->second.used == used) return;
  // The set finds the pair by its old use, so it must be erased before used changes.
  byUse_.erase({entry->second.used, entry->first});
  entry->second.used = used;
  byUse_.emplace(used, entry->first);
}

void Budget::dropIfUnused(Table::iterator entry) {
  if (entry->second.used != 0 || entry->second.held != 0) return;
  byUse_.erase({0, entry->first});
  table_.erase(entry);
}

}  // namespace relay
