// The read gates on virtual time: the rate limits, the transfer budget and
// the two in their order, each time given as a value.
#include "policy/read_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace relay::test {
namespace {

using namespace std::chrono_literals;
using Verdict = ReadPermit::Verdict;

constexpr auto t0 = GateClock::time_point{} + 1h;
constexpr std::size_t want = 4 * 1024 * 1024;
// 64 slices a second of 1000 bytes each.
constexpr std::uint64_t rate = 64000;
constexpr std::size_t slice = 1000;

AddressKey source() { return addressKey(asio::ip::make_address("192.0.2.1")); }

Budget::WallClock fixedDay() {
  return [] { return std::chrono::sys_days(std::chrono::year(2025) / 3 / 14) + 13h; };
}

BudgetLimits totalBudget(std::uint64_t bytes) {
  BudgetLimits limits;
  limits.total = {bytes, BudgetPeriod::day};
  return limits;
}

// Reads all it is allowed, n times, at now.
void readAll(ReadGate& gate, int n, GateClock::time_point now) {
  for (int i = 0; i < n; ++i) {
    const auto permit = gate.ask(want, now);
    ASSERT_EQ(permit.verdict, Verdict::allow) << i;
    gate.settle(permit.bytes);
  }
}

TEST(ReadGateTest, NoLimitAllowsEverything) {
  ReadGate gate({}, source(), t0);
  EXPECT_FALSE(gate.limits());
  const auto permit = gate.ask(want, t0);
  EXPECT_EQ(permit.verdict, Verdict::allow);
  EXPECT_EQ(permit.bytes, want);
}

// A second's burst in slices, then a sleep until the next slice is covered;
// the reservation is kept across the sleep, and time refills the bucket.
TEST(ReadGateTest, PairRateSleepsUntilItsSliceIsCovered) {
  ReadGate gate({.pairRate = rate}, source(), t0);
  ASSERT_TRUE(gate.limits());
  readAll(gate, 64, t0);
  const auto sleep = gate.ask(want, t0);
  ASSERT_EQ(sleep.verdict, Verdict::sleep);
  EXPECT_EQ(sleep.until, t0 + std::chrono::microseconds(15625));  // 1000 of 64000 a second
  const auto woken = gate.ask(want, sleep.until);
  EXPECT_EQ(woken.verdict, Verdict::allow);
  EXPECT_EQ(woken.bytes, slice);
  gate.settle(slice);
  readAll(gate, 64, sleep.until + 1s);  // a second later: a full burst again
}

TEST(ReadGateTest, WhatAReadDidNotUseGoesBack) {
  ReadGate gate({.pairRate = rate}, source(), t0);
  readAll(gate, 63, t0);
  for (int i = 0; i < 10; ++i) {  // reads that find nothing cost nothing
    ASSERT_EQ(gate.ask(want, t0).verdict, Verdict::allow);
    gate.settle(0);
  }
  ASSERT_EQ(gate.ask(want, t0).verdict, Verdict::allow);
  gate.settle(slice / 2);
  ASSERT_EQ(gate.ask(want, t0).verdict, Verdict::sleep);  // half a slice left: not enough
}

TEST(ReadGateTest, RelayWideRateIsShared) {
  SharedBucket total(rate, t0);
  ReadGate first({.totalRate = &total}, source(), t0);
  ReadGate second({.totalRate = &total}, source(), t0);
  readAll(first, 64, t0);
  EXPECT_EQ(second.ask(want, t0).verdict, Verdict::sleep);
}

TEST(ReadGateTest, TheSlowerRateDecides) {
  SharedBucket total(rate * 4, t0);
  ReadGate gate({.pairRate = rate, .totalRate = &total}, source(), t0);
  const auto permit = gate.ask(want, t0);
  EXPECT_EQ(permit.bytes, slice);  // the pair's slice, smaller than the total's
}

TEST(ReadGateTest, BudgetAllowsWhatIsLeftThenEnds) {
  Budget budget(totalBudget(1500), fixedDay());
  ReadGate gate({.budget = &budget}, source(), t0);
  auto permit = gate.ask(want, t0);
  ASSERT_EQ(permit.verdict, Verdict::allow);
  EXPECT_EQ(permit.bytes, 1500u);
  gate.settle(1000);  // the rest goes back at once
  permit = gate.ask(want, t0);
  EXPECT_EQ(permit.bytes, 500u);
  gate.settle(500);
  permit = gate.ask(want, t0);
  EXPECT_EQ(permit.verdict, Verdict::end);
  EXPECT_EQ(permit.spent, BudgetScope::total);
}

TEST(ReadGateTest, PerSourceBudgetEndsWithItsScope) {
  BudgetLimits limits;
  limits.perSource = {100, BudgetPeriod::day};
  Budget budget(limits, fixedDay());
  ReadGate gate({.budget = &budget}, source(), t0);
  gate.settle(gate.ask(want, t0).bytes);
  const auto permit = gate.ask(want, t0);
  EXPECT_EQ(permit.verdict, Verdict::end);
  EXPECT_EQ(permit.spent, BudgetScope::perSource);
}

// A read under way elsewhere holds the rest of the budget: try again
// shortly; once it has settled, what it did not use is there.
TEST(ReadGateTest, BudgetHeldElsewhereMeansRetry) {
  Budget budget(totalBudget(1000), fixedDay());
  ReadGate reading({.budget = &budget}, source(), t0);
  ReadGate waiting({.budget = &budget}, source(), t0);
  ASSERT_EQ(reading.ask(want, t0).bytes, 1000u);
  const auto retry = waiting.ask(want, t0);
  ASSERT_EQ(retry.verdict, Verdict::sleep);
  EXPECT_EQ(retry.until, t0 + BudgetGate::retry);
  reading.settle(400);
  EXPECT_EQ(waiting.ask(want, retry.until).bytes, 600u);
}

TEST(ReadGateTest, UnwrittenBytesDoNotCountInTheTotal) {
  Budget budget(totalBudget(1000), fixedDay());
  ReadGate gate({.budget = &budget}, source(), t0);
  gate.settle(gate.ask(want, t0).bytes);
  ASSERT_EQ(budget.totalRemaining(), 0u);
  gate.unwritten(300);
  EXPECT_EQ(budget.totalRemaining(), 300u);
}

// The rate is asked first and the budget only for what the rate allows; a
// spent budget gives the rate's reservation back, so the relay-wide rate
// others share is not drained by a pair that can no longer read.
TEST(ReadGateTest, RateFirstThenBudget) {
  SharedBucket total(rate, t0);
  Budget budget(totalBudget(600), fixedDay());
  ReadGate gate({.totalRate = &total, .budget = &budget}, source(), t0);
  auto permit = gate.ask(want, t0);
  EXPECT_EQ(permit.bytes, 600u);  // the rate's slice, cut to the budget
  gate.settle(600);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(gate.ask(want, t0).verdict, Verdict::end);
  ReadGate other({.totalRate = &total}, source(), t0);
  EXPECT_EQ(other.ask(want, t0).verdict, Verdict::allow);
}

// A budget retry keeps the rate's reservation: the read after it takes no
// more tokens.
TEST(ReadGateTest, BudgetRetryKeepsTheRateReservation) {
  SharedBucket total(rate, t0);
  Budget budget(totalBudget(1000), fixedDay());
  ReadGate holder({.budget = &budget}, source(), t0);
  ReadGate gate({.totalRate = &total, .budget = &budget}, source(), t0);
  ASSERT_EQ(holder.ask(want, t0).bytes, 1000u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(gate.ask(want, t0).verdict, Verdict::sleep);
  holder.settle(0);
  EXPECT_EQ(gate.ask(want, t0).bytes, slice);
  ReadGate other({.totalRate = &total}, source(), t0);
  readAll(other, 63, t0);  // the one slice held all along, no more
}

}  // namespace
}  // namespace relay::test
