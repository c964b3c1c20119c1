// Transfer budgets: the option value, the accounting with a clock the test
// moves, the bound of the sources table, and a relay over loopback that ends
// a pair at the cap.
#include "policy/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "common/log_lines.hpp"
#include "support/log_capture.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

using namespace std::chrono;

BudgetLimits totalOnly(std::uint64_t bytes, BudgetPeriod period = BudgetPeriod::day) {
  BudgetLimits limits;
  limits.total = {bytes, period};
  return limits;
}

BudgetLimits perSourceOnly(std::uint64_t bytes, BudgetPeriod period = BudgetPeriod::day) {
  BudgetLimits limits;
  limits.perSource = {bytes, period};
  return limits;
}

AddressKey key(const char* text) { return addressKey(asio::ip::make_address(text)); }

// A wall clock the test sets.
struct TestClock {
  std::atomic<system_clock::time_point> now{sys_days(year(2025) / 3 / 14) + 13h};
  Budget::WallClock clock() {
    return [this] { return now.load(); };
  }
};

// Reserves want and reads all of it.
std::uint64_t take(Budget& budget, const AddressKey& source, std::uint64_t want) {
  const auto grant = budget.reserve(source, want);
  budget.settle(source, grant, grant.bytes);
  return grant.bytes;
}

TEST(BudgetValueTest, BytesWithSuffixSlashPeriod) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
    BudgetPeriod period = BudgetPeriod::day;
  };
  const Case cases[] = {
      {"1/day", 1},
      {"500/month", 500, BudgetPeriod::month},
      {"10K/day", 10240},
      {"3m/day", 3ULL << 20},
      {"2G/month", 2ULL << 30, BudgetPeriod::month},
      {"1T/day", 1ULL << 40},
      {"16777215T/day", 16777215ULL << 40},
      {"16777216T/day", std::nullopt},  // overflows 64 bits
      {"18446744073709551616/day", std::nullopt},
      {"0/day", std::nullopt},
      {"0K/month", std::nullopt},
      {"-5/day", std::nullopt},
      {"+5/day", std::nullopt},
      {"10", std::nullopt},
      {"10/", std::nullopt},
      {"10/week", std::nullopt},
      {"10/Day", std::nullopt},
      {"10/day/month", std::nullopt},
      {"/day", std::nullopt},
      {"K/day", std::nullopt},
      {"1.5G/day", std::nullopt},
      {"10 /day", std::nullopt},
      {"10KB/day", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cap = parseBudget(c.text);
    ASSERT_EQ(cap.has_value(), c.bytes.has_value()) << c.text;
    if (!cap) continue;
    EXPECT_EQ(cap->bytes, *c.bytes) << c.text;
    EXPECT_EQ(cap->period, c.period) << c.text;
  }
}

TEST(BudgetPeriodTest, CalendarDaysAndMonthsInUtc) {
  const sys_days leap = year(2024) / 2 / 29;
  EXPECT_EQ(periodStart(BudgetPeriod::day, leap), leap);
  EXPECT_EQ(nextPeriodStart(BudgetPeriod::day, leap), sys_days(year(2024) / 3 / 1));
  EXPECT_EQ(periodStart(BudgetPeriod::month, leap), sys_days(year(2024) / 2 / 1));
  EXPECT_EQ(nextPeriodStart(BudgetPeriod::month, sys_days(year(2024) / 12 / 1)),
            sys_days(year(2025) / 1 / 1));
}

TEST(BudgetTest, TotalGrantsExactlyTheCapThenRefuses) {
  TestClock time;
  Budget budget(totalOnly(1000), time.clock());
  const auto a = key("192.0.2.1");
  EXPECT_EQ(take(budget, a, 600), 600U);
  // A read that uses less than its grant gives the rest back.
  const auto grant = budget.reserve(a, 4096);
  EXPECT_EQ(grant.bytes, 400U);
  budget.settle(a, grant, 150);
  EXPECT_EQ(budget.totalRemaining(), 250U);
  EXPECT_FALSE(budget.refuses(a));
  // Bytes read but never written on are not relayed.
  budget.unwritten(50, grant);
  EXPECT_EQ(budget.totalRemaining(), 300U);
  EXPECT_EQ(take(budget, key("192.0.2.2"), 5000), 300U);
  EXPECT_EQ(budget.totalRemaining(), 0U);
  const auto spent = budget.reserve(a, 1);
  EXPECT_EQ(spent.bytes, 0U);
  EXPECT_EQ(spent.spent, BudgetScope::total);
  EXPECT_EQ(budget.refuses(a), BudgetScope::total);
}

TEST(BudgetTest, WhatOthersHoldIsBusyNotSpent) {
  TestClock time;
  Budget budget(totalOnly(100), time.clock());
  const auto a = key("192.0.2.1");
  const auto held = budget.reserve(a, 100);
  const auto other = budget.reserve(a, 10);
  EXPECT_EQ(other.bytes, 0U);
  EXPECT_FALSE(other.spent);
  budget.settle(a, held, 0);
  EXPECT_EQ(take(budget, a, 10), 10U);
}

TEST(BudgetTest, PerSourceCountsEachSourceAlone) {
  TestClock time;
  Budget budget(perSourceOnly(100, BudgetPeriod::month), time.clock());
  const auto a = key("192.0.2.1");
  const auto a6 = key("2001:db8:1:2::1");
  EXPECT_EQ(take(budget, a, 1000), 100U);
  EXPECT_EQ(budget.reserve(a, 1).spent, BudgetScope::perSource);
  EXPECT_EQ(budget.refuses(a), BudgetScope::perSource);
  EXPECT_FALSE(budget.refuses(key("192.0.2.2")));
  // An IPv6 source counts by its /64.
  EXPECT_EQ(take(budget, a6, 60), 60U);
  EXPECT_EQ(take(budget, key("2001:db8:1:2:ffff::9"), 60), 40U);
  EXPECT_EQ(budget.totalRemaining(), std::nullopt);
}

TEST(BudgetTest, UsageStartsAgainWithEachPeriod) {
  TestClock time;
  Budget budget({.total = {200, BudgetPeriod::day}, .perSource = {50, BudgetPeriod::month}},
                time.clock());
  const auto a = key("192.0.2.1");
  EXPECT_EQ(take(budget, a, 50), 50U);
  EXPECT_EQ(take(budget, key("192.0.2.2"), 80), 50U);
  const auto late = budget.reserve(a, 10);  // a per-source refusal before midnight
  EXPECT_EQ(late.spent, BudgetScope::perSource);

  // A read under way at midnight settles into nothing.
  const auto straddling = budget.reserve(key("192.0.2.3"), 10);
  time.now = sys_days(year(2025) / 3 / 15) + 1s;
  budget.settle(key("192.0.2.3"), straddling, 10);
  EXPECT_EQ(budget.totalRemaining(), 200U);
  // The month has not ended: the source stays spent.
  EXPECT_EQ(budget.refuses(a), BudgetScope::perSource);

  time.now = sys_days(year(2025) / 4 / 1);
  EXPECT_FALSE(budget.refuses(a));
  EXPECT_EQ(take(budget, a, 50), 50U);
}

TEST(BudgetTest, FullTableEvictsTheLeastUsed) {
  TestClock time;
  Budget budget(perSourceOnly(1000), time.clock(), 3);
  const auto heavy = key("192.0.2.1");
  EXPECT_EQ(take(budget, heavy, 1000), 1000U);
  EXPECT_EQ(take(budget, key("192.0.2.2"), 5), 5U);
  EXPECT_EQ(take(budget, key("192.0.2.3"), 7), 7U);
  // Many new sources that use little only push each other out.
  for (int i = 10; i < 200; ++i) {
    const std::string text = "198.51.100." + std::to_string(i % 250);
    take(budget, key(text.c_str()), 1);
  }
  EXPECT_EQ(budget.sources(), 3U);
  EXPECT_EQ(budget.refuses(heavy), BudgetScope::perSource);
  const auto usage = budget.usage();
  ASSERT_EQ(usage.sources.size(), 3U);
}

TEST(BudgetTest, RestoresOnlyItsOwnPeriodWhateverTheCapWas) {
  TestClock time;
  const BudgetLimits limits{.total = {1000, BudgetPeriod::day},
                            .perSource = {500, BudgetPeriod::month}};
  Budget before({.total = {2000, BudgetPeriod::day}, .perSource = {500, BudgetPeriod::month}},
                time.clock());
  take(before, key("192.0.2.1"), 400);
  take(before, key("2001:db8::1"), 300);
  const BudgetUsage saved = before.usage();
  EXPECT_EQ(saved.total, 700U);

  Budget after(limits, time.clock());
  after.restore(saved);
  EXPECT_EQ(after.totalRemaining(), 300U);
  EXPECT_EQ(take(after, key("192.0.2.1"), 500), 100U);

  // The next day: the daily total starts at zero, the monthly sources carry.
  time.now = time.now.load() + 24h;
  Budget nextDay(limits, time.clock());
  nextDay.restore(saved);
  EXPECT_EQ(nextDay.totalRemaining(), 1000U);
  EXPECT_EQ(take(nextDay, key("2001:db8::5"), 500), 200U);

  // A file of a budget counted by the month does not fill a daily one.
  Budget daily(perSourceOnly(500), time.clock());
  daily.restore(saved);
  EXPECT_EQ(take(daily, key("192.0.2.1"), 500), 500U);
}

TEST(BudgetTest, SourceTextsReadBack) {
  for (const char* text : {"203.0.113.9", "2001:db8:1:2::/64", "::/64"}) {
    const auto parsed = addressKeyFromText(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->text(), text);
  }
  for (const char* bad :
       {"", "203.0.113.9/64", "2001:db8::1", "2001:db8::1/64", "host", "2001:db8::/48"}) {
    EXPECT_FALSE(addressKeyFromText(bad)) << bad;
  }
}

// A relay whose budget ends a pair when the cap is reached: exactly the cap
// arrives, the pair is counted as ended by the budget, and the next room
// request is refused.
TEST(BudgetRelayTest, PairEndsAtTheCapAndRoomsAreRefused) {
  LogCapture log;
  constexpr std::uint64_t cap = 100 * 1024 + 17;
  ServerConfig config(shortTimings(), 2);
  config.budget = std::make_shared<Budget>(totalOnly(cap));
  RelayServer relay(config);

  const auto bulk = randomBytes(300 * 1024, 3);
  Client first(relay.port());
  auto sending = std::async(std::launch::async, [&] {
    try {
      first.send(frameBytes("room:capped") + bulk);
    } catch (const std::exception&) {  // the relay stops reading at the cap
    }
  });
  EXPECT_EQ(first.readFrame(), "ok");
  log.waitFor(log_lines::createdRoom("capped"));
  Client second(relay.port());
  second.sendFrame("room:capped");
  EXPECT_EQ(second.readFrame(), "ok");
  EXPECT_EQ(second.readFrame(), "paired");
  EXPECT_TRUE(second.readExactly(cap) == bulk.substr(0, cap));
  EXPECT_TRUE(second.closedByServer());
  sending.wait();
  EXPECT_TRUE(log.waitFor("[room capped] c1->c2 transfer budget spent (total)"));
  EXPECT_TRUE(log.waitFor(log_lines::relayDone("capped")));
  const auto figures = relay.server().figures();
  EXPECT_EQ(figures.pairsEnded[at(PairEnd::budget)], 1U);
  EXPECT_EQ(figures.bytes, cap);
  EXPECT_EQ(figures.budgetRemaining, 0U);

  for (const char* room : {"late", "capped"}) {
    Client late(relay.port());
    late.sendFrame(std::string("room:") + room);
    EXPECT_EQ(late.readFrame(), "error:transfer budget spent");
    EXPECT_TRUE(late.closedByServer());
  }
  EXPECT_TRUE(log.waitFor(
      "[budget] refused 1 room requests from 127.0.0.1: transfer budget spent (total)"));
  EXPECT_EQ(relay.server().figures().budgetRefused[at(BudgetScope::total)], 2U);
}

}  // namespace
}  // namespace relay::test
