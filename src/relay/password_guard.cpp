#include "relay/password_guard.hpp"

namespace relay {

using namespace std::chrono_literals;

PasswordGuard::Verdict PasswordGuard::answer(const AddressKey& address, bool right,
                                             Clock::time_point now) {
  std::lock_guard lock(mu_);
  Record* record = find(address);
  if (record != nullptr && now < record->lockedUntil) return Verdict::lockedOut;
  if (right) return Verdict::accepted;
  // An address without a record of its own gets one if the table has room.
  if (record == nullptr || record == &shared_) record = &recordFor(address, now);
  return countFailure(*record, now);
}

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

PasswordGuard::Record* PasswordGuard::find(const AddressKey& address) {
  if (const auto found = table_.find(address); found != table_.end()) return &found->second;
  return sharing_ ? &shared_ : nullptr;
}

// A new address's record: its own while the table has room (after the
// expired records are swept out of a full one), else the shared one.
PasswordGuard::Record& PasswordGuard::recordFor(const AddressKey& address, Clock::time_point now) {
  if (table_.size() >= limits_.addresses && now >= nextSweep_) {
    std::erase_if(table_, [&](const auto& entry) { return expired(entry.second, now); });
    nextSweep_ = now + 1s;
  }
  if (sharing_ && expired(shared_, now)) sharing_ = false;
  if (table_.size() < limits_.addresses) return table_[address];
  sharing_ = true;
  return shared_;
}

bool PasswordGuard::expired(const Record& record, Clock::time_point now) const {
  return now >= record.lockedUntil && now - record.windowStart >= limits_.window;
}

std::size_t PasswordGuard::addresses() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace relay
