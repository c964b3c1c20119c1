// A first client that hangs up while it waits: its room is freed at once, not
// at a later keep-alive write, and bytes it sent early still reach its partner.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "common/log_lines.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

struct Leaving {
  std::string name;
  std::function<void(Client&)> leave;
  std::string logged;  // the end of the removal line
  friend void PrintTo(const Leaving& leaving, std::ostream* out) { *out << leaving.name; }
};

// Time stands still in these tests, so no keep-alive byte is ever due: only
// the watch on the waiting socket can notice a client that left.
class HangUpTest : public testing::TestWithParam<Leaving> {
 protected:
  LogCapture log;
  VirtualClock time;
  RelayServer relay{onVirtualTime(time)};
};

TEST_P(HangUpTest, RoomIsFreedAtOnceAndTheNextClientWaitsInANewOne) {
  auto gone = joinRoom(relay.port(), "gone");
  const auto address = gone->localAddress();
  ASSERT_TRUE(log.waitFor("[" + address + "] created room gone"));
  GetParam().leave(*gone);
  const auto removed = log.waitFor("[" + address + "] ping failed, removing room gone: ");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->ends_with(GetParam().logged)) << *removed;

  auto next = joinRoom(relay.port(), "gone");
  EXPECT_TRUE(log.waitFor("[" + next->localAddress() + "] created room gone"));
  const auto figures = relay.server().figures();
  EXPECT_EQ(figures.pairs, 0U);
  EXPECT_EQ(figures.roomsWaiting, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Leavings, HangUpTest,
    testing::Values(Leaving{"Close", [](Client& c) { c.close(); }, ": EOF"},
                    Leaving{"Reset", [](Client& c) { c.reset(); }, ": Connection reset by peer"}),
    [](const testing::TestParamInfo<Leaving>& leaving) { return leaving.param.name; });

// Bytes behind the room request, even with the client's side closed right
// after them, are no hang-up: they wait in the socket for the partner.
TEST(EarlyBytesTest, ReachThePartnerThoughTheFirstClientClosedItsSide) {
  LogCapture log;
  VirtualClock time;
  RelayServer relay(onVirtualTime(time));
  Client first(relay.port());
  first.send(frameBytes("room:early") + "hello");
  first.shutdownSend();
  EXPECT_EQ(first.readFrame(), "ok");
  ASSERT_TRUE(log.waitFor(log_lines::createdRoom("early")));

  auto second = joinRoom(relay.port(), "early");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(first.readFrame(), "paired");
  EXPECT_EQ(second->readExactly(5), "hello");
  EXPECT_FALSE(log.contains("ping failed"));
}

}  // namespace
}  // namespace relay::test
