/*
 * Decides how much one direction may read next and corrects the accounts after the read. ReadGate
 * hands the rate's allowance to the budget as the amount wanted, so the budget is asked only once
 * the rate is covered. What a gate reserved stays held until settle, which is therefore due even
 * after a read that got nothing.
 */
#include "policy/read_gate.hpp"

#include <algorithm>
#include <utility>

namespace relay {

RateGate::RateGate(std::uint64_t pairRate, SharedBucket* totalRate, GateClock::time_point now)
    : shared_(totalRate) {
  if (pairRate != 0) own_.emplace(pairRate, now);
}

ReadPermit RateGate::ask(std::size_t want, GateClock::time_point now) {
  if (!limits()) return ReadPermit::allow(want);
  // The time is not checked again, so the caller must have slept until the moment given.
  if (reserved_ > 0) return ReadPermit::allow(reserved_);  // woken with it covered
  std::uint64_t slice = want;
  if (own_) slice = std::min(slice, own_->slice());
  if (shared_ != nullptr) slice = std::min(slice, shared_->slice());
  GateClock::duration wait = GateClock::duration::zero();
  // Both buckets are charged the same slice and the longer wait covers both: 10 ms and 30 ms give
  // 30 ms.
  if (own_) wait = std::max(wait, own_->reserve(slice, now));
  if (shared_ != nullptr) wait = std::max(wait, shared_->reserve(slice, now));
  reserved_ = slice;
  if (wait <= GateClock::duration::zero()) return ReadPermit::allow(slice);
  return ReadPermit::sleep(now + wait);
}

void RateGate::settle(std::size_t read) {
  if (reserved_ == 0) return;
  // With 1000 reserved and 300 read, 700 go back to each bucket. The min keeps the unsigned
  // subtraction from wrapping.
  const std::uint64_t unused = reserved_ - std::min<std::uint64_t>(read, reserved_);
  reserved_ = 0;
  if (unused == 0) return;
  if (own_) own_->refund(unused);
  if (shared_ != nullptr) shared_->refund(unused);
}

ReadPermit BudgetGate::ask(std::size_t want, GateClock::time_point now) {
  if (!limits()) return ReadPermit::allow(want);
  grant_ = budget_->reserve(source_, want);
  if (grant_.bytes > 0) return ReadPermit::allow(static_cast<std::size_t>(grant_.bytes));
  if (!grant_.spent) return ReadPermit::sleep(now + retry);
  return ReadPermit::end(*grant_.spent);
}

void BudgetGate::settle(std::size_t read) {
  if (grant_.bytes == 0) return;
  budget_->settle(source_, grant_, read);
  // Keeps the grant for a later unwritten call and empties grant_, so a second settle does
  // nothing.
  chunkGrant_ = std::exchange(grant_, {});
}

void BudgetGate::unwritten(std::size_t bytes) {
  if (limits()) budget_->unwritten(bytes, chunkGrant_);
}

ReadPermit ReadGate::ask(std::size_t want, GateClock::time_point now) {
  const ReadPermit rate = rate_.ask(want, now);
  if (rate.verdict != ReadPermit::Verdict::allow) return rate;
  const ReadPermit budget = budget_.ask(rate.bytes, now);
  // On sleep the tokens stay reserved, so the retry passes the rate gate at once without being
  // charged twice.
  if (budget.verdict == ReadPermit::Verdict::end) rate_.settle(0);
  return budget;
}

void ReadGate::settle(std::size_t read) {
  budget_.settle(read);
  rate_.settle(read);
}

// The rate counts what was read; only the budget gives unwritten bytes back.
void ReadGate::unwritten(std::size_t bytes) { budget_.unwritten(bytes); }

}  // namespace relay
