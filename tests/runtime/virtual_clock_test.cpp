// The virtual clock and its timers: time stands still until advanced, and an
// advance fires what came due, in order, as an Asio timer would complete.
#include "runtime/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/timer.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;

// Timers on one loop that this thread runs: poll() runs every handler that
// is ready, so each check sees exactly what the clock made happen.
class VirtualTimerTest : public testing::Test {
 protected:
  Timer makeTimer() { return Timer(io.get_executor(), time.clock()); }
  // A loop that ran out of work stops until restarted.
  void runReady() {
    io.restart();
    io.poll();
  }
  // Waits on timer and notes, under name, how the wait ended.
  void waitOn(Timer& timer, std::string name) {
    timer.async_wait([this, name = std::move(name)](error_code error) {
      ended.push_back(name + (error ? ":aborted" : ":expired"));
    });
  }

  VirtualClock time;
  asio::io_context io;
  std::vector<std::string> ended;
};

TEST_F(VirtualTimerTest, NowMovesOnlyWhenAdvanced) {
  const auto start = time.now();
  EXPECT_EQ(time.clock().now(), start);
  time.advance(1500ms);
  EXPECT_EQ(time.clock().now(), start + 1500ms);
}

TEST_F(VirtualTimerTest, AnAdvanceFiresTheDueTimersInOrderOfExpiry) {
  auto late = makeTimer();
  auto early = makeTimer();
  auto middle = makeTimer();
  late.expires_after(30ms);
  early.expires_after(10ms);
  middle.expires_after(20ms);
  waitOn(late, "late");
  waitOn(early, "early");
  waitOn(middle, "middle");
  runReady();
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(time.timers(), 3U);

  time.advance(15ms);
  runReady();
  EXPECT_EQ(ended, (std::vector<std::string>{"early:expired"}));

  time.advance(15ms);  // exactly the last one's expiry
  runReady();
  EXPECT_EQ(ended, (std::vector<std::string>{"early:expired", "middle:expired", "late:expired"}));
  EXPECT_EQ(time.timers(), 0U);
}

TEST_F(VirtualTimerTest, ACancelledWaitEndsAbortedAndNeverFires) {
  auto timer = makeTimer();
  timer.expires_after(10ms);
  waitOn(timer, "cancelled");
  EXPECT_EQ(timer.cancel(), 1U);
  EXPECT_EQ(time.timers(), 0U);
  time.advance(1s);
  runReady();
  EXPECT_EQ(ended, (std::vector<std::string>{"cancelled:aborted"}));
}

TEST_F(VirtualTimerTest, ANewExpiryAbortsTheWaitAndTheNextWaitHeedsIt) {
  auto timer = makeTimer();
  timer.expires_after(10ms);
  waitOn(timer, "first");
  EXPECT_EQ(timer.expires_after(50ms), 1U);
  waitOn(timer, "second");
  time.advance(20ms);
  runReady();
  EXPECT_EQ(ended, (std::vector<std::string>{"first:aborted"}));
  time.advance(30ms);
  runReady();
  EXPECT_EQ(ended, (std::vector<std::string>{"first:aborted", "second:expired"}));
}

TEST_F(VirtualTimerTest, AnExpiryInThePastFiresAtOnce) {
  for (const auto expiry : {time.now() - 1s, time.now()}) {
    ended.clear();
    auto timer = makeTimer();
    timer.expires_at(expiry);
    waitOn(timer, "past");
    runReady();
    EXPECT_EQ(ended, (std::vector<std::string>{"past:expired"}));
  }
}

// As with an Asio timer: once the expiry is on its way to the handler, a
// cancel finds nothing to cancel, and the handler still reports the expiry.
// Conn relies on that count to know whether its deadline handler is coming.
TEST_F(VirtualTimerTest, ACancelAfterTheFiringCancelsNothing) {
  auto timer = makeTimer();
  timer.expires_after(10ms);
  waitOn(timer, "fired");
  time.advance(10ms);
  io.restart();
  io.poll_one();  // the firing, on the timer's loop; the handler is queued
  EXPECT_EQ(timer.cancel(), 0U);
  runReady();
  EXPECT_EQ(ended, (std::vector<std::string>{"fired:expired"}));
}

TEST_F(VirtualTimerTest, ATimerDestroyedWhileArmedIsForgotten) {
  {
    auto timer = makeTimer();
    timer.expires_after(10ms);
    waitOn(timer, "destroyed");
  }
  EXPECT_EQ(time.timers(), 0U);
  time.advance(1s);
  runReady();
  EXPECT_EQ(ended, (std::vector<std::string>{"destroyed:aborted"}));
}

TEST_F(VirtualTimerTest, AMovedTimerKeepsItsWait) {
  auto timer = makeTimer();
  timer.expires_after(10ms);
  waitOn(timer, "moved");
  Timer moved(std::move(timer));
  time.advance(10ms);
  runReady();
  EXPECT_EQ(ended, (std::vector<std::string>{"moved:expired"}));
}

TEST_F(VirtualTimerTest, ACoroutineAwaitsTheExpiryAsAValue) {
  auto timer = makeTimer();
  timer.expires_after(1s);
  std::optional<error_code> result;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto [error] = co_await timer.async_wait(asTuple);
        result = error;
      },
      asio::detached);
  runReady();
  EXPECT_FALSE(result);
  time.advance(1s);
  runReady();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

// The monotonic clock's timer is a plain Asio timer: a past expiry fires.
TEST(MonotonicTimerTest, AnExpiryInThePastFires) {
  asio::io_context io;
  Timer timer(io.get_executor(), RelayClock{});
  EXPECT_EQ(timer.expiry(), RelayClock::time_point{});
  timer.expires_at(RelayClock{}.now() - 1s);
  std::optional<error_code> result;
  timer.async_wait([&](error_code error) { result = error; });
  io.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace relay
