/*
 * Plays scripted password attempts against a PasswordGuard at given time points, so lock-outs
 * lasting minutes are tested without waiting. A table runs in order on one guard, whose counts and
 * locks carry over from row to row; reordering rows changes the verdicts. The tests cover the
 * lock-out, the counting window with its address groups, and the bound on remembered addresses.
 */
#include "policy/password_guard.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;
using Verdict = PasswordGuard::Verdict;

const auto start = PasswordGuard::Clock::time_point{} + 24h;

AddressKey key(const char* address) { return addressKey(asio::ip::make_address(address)); }

// Three wrong guesses within 60s are tolerated and the fourth locks the address out for 300s. The
// default bound of 100 addresses is far above what the tests that use it need, so nothing is
// forgotten there.
PasswordGuard::Limits limits(std::size_t addresses = 100) {
  PasswordGuard::Limits shortened;
  shortened.failures = 3;
  shortened.window = 60s;
  shortened.lockout = 300s;
  shortened.addresses = addresses;
  return shortened;
}

// One row of a script: at is an offset from start, and right says whether the password matched,
// since the guard is told this and never sees a password.
struct Attempt {
  const char* address;
  bool right;
  std::chrono::seconds at;
  Verdict verdict;
};

void expectVerdicts(PasswordGuard& guard, const std::vector<Attempt>& attempts) {
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const auto& a = attempts[i];
    EXPECT_EQ(guard.answer(key(a.address), a.right, start + a.at), a.verdict)
        << "attempt " << i << " from " << a.address;
  }
}

TEST(PasswordGuardTest, WrongGuessesBeyondTheAllowanceLockTheAddressOut) {
  // The guess at 4s is the fourth wrong one: it still answers wrong, but locks until 4 + 300 =
  // 304s. The attempts refused at 5s, 6s and 303s do not extend that.
  PasswordGuard guard(limits());
  expectVerdicts(guard, {
                            {"192.0.2.1", false, 0s, Verdict::wrong},
                            {"192.0.2.1", false, 1s, Verdict::wrong},
                            {"192.0.2.1", true, 2s, Verdict::accepted},  // clears nothing
                            {"192.0.2.1", false, 3s, Verdict::wrong},
                            {"192.0.2.1", false, 4s, Verdict::wrong},  // the 4th: locks out
                            {"192.0.2.1", true, 5s, Verdict::lockedOut},
                            {"192.0.2.1", false, 6s, Verdict::lockedOut},
                            {"192.0.2.2", true, 6s, Verdict::accepted},  // another address
                            {"192.0.2.2", false, 6s, Verdict::wrong},
                            {"192.0.2.1", true, 303s, Verdict::lockedOut},
                            {"192.0.2.1", true, 304s, Verdict::accepted},  // lock-out over
                        });
}

TEST(PasswordGuardTest, GuessesCountWithinTheirWindowAndByAddressGroup) {
  // The window opens with the first wrong guess and does not slide. The guess at 60s starts a new
  // count, so those at 60s, 61s and 62s make three and the one at 64s locks. A sliding window
  // would still hold 10s and 20s at 61s and lock there.
  PasswordGuard guard(limits());
  expectVerdicts(guard, {
                            {"2001:db8:1:2::1", false, 0s, Verdict::wrong},
                            {"2001:db8:1:2::2", false, 10s, Verdict::wrong},  // the same /64
                            {"2001:db8:1:2::3", false, 20s, Verdict::wrong},
                            {"2001:db8:1:2::4", false, 60s, Verdict::wrong},  // a new window
                            {"2001:db8:1:2::5", false, 61s, Verdict::wrong},
                            {"2001:db8:1:2::6", false, 62s, Verdict::wrong},
                            {"2001:db8:1:2::7", true, 63s, Verdict::accepted},
                            {"2001:db8:1:2::8", false, 64s, Verdict::wrong},  // 4 in the window
                            {"2001:db8:1:3::1", true, 65s, Verdict::accepted},
                            {"2001:db8:1:2::1", true, 65s, Verdict::lockedOut},
                            {"::ffff:192.0.2.9", false, 65s, Verdict::wrong},
                        });
}

// Many addresses cannot grow the table, nor lock out a newcomer: past the
// bound, the address whose last attempt is the oldest is forgotten, and one
// that keeps trying is kept.
TEST(PasswordGuardTest, AddressesPastTheBoundForgetTheLeastRecentOnly) {
  PasswordGuard guard(limits(2));
  expectVerdicts(guard, {
                            {"192.0.2.1", false, 0s, Verdict::wrong},
                            {"192.0.2.1", false, 0s, Verdict::wrong},
                            {"192.0.2.1", false, 0s, Verdict::wrong},
                            {"192.0.2.1", false, 0s, Verdict::wrong},  // locked out
                            {"192.0.2.2", false, 1s, Verdict::wrong},
                            {"192.0.2.1", true, 2s, Verdict::lockedOut},  // still trying
                            {"198.51.100.1", false, 3s, Verdict::wrong},  // forgets .2
                            {"198.51.100.2", true, 3s, Verdict::accepted},
                            {"192.0.2.1", true, 4s, Verdict::lockedOut},
                        });
  EXPECT_EQ(guard.addresses(), 2U);
  // As many addresses guessing as are remembered make the quiet one forgotten.
  expectVerdicts(guard, {
                            {"198.51.100.3", false, 5s, Verdict::wrong},
                            {"198.51.100.4", false, 5s, Verdict::wrong},
                            {"192.0.2.1", true, 6s, Verdict::accepted},
                        });
  EXPECT_EQ(guard.addresses(), 2U);
}

}  // namespace
}  // namespace relay
