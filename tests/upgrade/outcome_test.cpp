#include "upgrade/outcome.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace relay::upgrade {
namespace {

using namespace std::chrono_literals;

// An outcome counts only from the server asked: what another process sends
// to the inbox is dropped, and the server's own arrives.
TEST(UpgradeOutcome, ReachesTheInboxFromTheServerOnly) {
  auto [inbox, error] = OutcomeInbox::open();
  ASSERT_FALSE(error) << error.message();
  const pid_t self = ::getpid();
  const pid_t other = ::fork();
  if (other == 0) {
    tellOutcome(self, "upgraded 1");
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(other, nullptr, 0), other);
  tellOutcome(self, "upgraded 2");
  EXPECT_EQ(inbox.receive(self, 10s), "upgraded 2");
  EXPECT_EQ(inbox.receive(other, 0ms), std::nullopt);
}

}  // namespace
}  // namespace relay::upgrade
