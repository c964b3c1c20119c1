/*
 * Judges each password answer under one mutex: the table finds an address's record in a list
 * ordered by last attempt, and the record decides the verdict. A record is made only by a wrong
 * guess, so a right answer from an unknown address stores nothing.
 */
#include "policy/password_guard.hpp"

namespace relay {

PasswordGuard::Verdict PasswordGuard::answer(const AddressKey& address, bool right,
                                             Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto found = table_.find(address);
  if (found == table_.end()) {
    return right ? Verdict::accepted : countFailure(remember(address), now);
  }
  // Moving the node keeps its iterator in table_ valid; attempts during a lock-out refresh the
  // order too.
  records_.splice(records_.end(), records_, found->second);
  Record& record = *found->second;
  if (now < record.lockedUntil) return Verdict::lockedOut;
  if (right) return Verdict::accepted;
  return countFailure(record, now);
}

// With failures = 3, the fourth wrong guess in a window sets lockedUntil but still returns wrong.
// The caller holds mu_.
PasswordGuard::Verdict PasswordGuard::countFailure(Record& record, Clock::time_point now) {
  if (now - record.windowStart >= limits_.window) {
    record.windowStart = now;
    record.failures = 0;
  }
  // The guess that goes over the allowance is answered as any wrong one;
  // the lock-out holds from the next.
  if (++record.failures > limits_.failures) record.lockedUntil = now + limits_.lockout;
  return Verdict::wrong;
}

PasswordGuard::Record& PasswordGuard::remember(const AddressKey& address) {
  if (!records_.empty() && table_.size() >= limits_.addresses) {
    // The table entry goes first, because its key is read from the record about to be popped.
    table_.erase(records_.front().address);
    records_.pop_front();
  }
  records_.push_back(Record{address, 0, {}, {}});
  table_.emplace(address, std::prev(records_.end()));
  return records_.back();
}

std::size_t PasswordGuard::addresses() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace relay
