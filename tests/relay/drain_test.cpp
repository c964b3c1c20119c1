// The drain of a stopping relay: waiting rooms close, new rooms are refused,
// the listener stops on every loop, pairs run until they are ended.
#include <gtest/gtest.h>

#include "common/log_lines.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

TEST(DrainTest, WaitingRoomsCloseNewRoomsAreRefusedPairsRunUntilEnded) {
  LogCapture log;
  RelayServer relay;
  auto waiting = waitingIn(relay.port(), "alone");
  auto first = waitingIn(relay.port(), "pair");
  auto second = joinRoom(relay.port(), "pair");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(first->readFrame(), "paired");
  Client midHandshake(relay.port());
  // Accepted, not just queued on the listener (which the drain closes).
  while (relay.server().figures().accepted < 4) std::this_thread::sleep_for(1ms);

  relay.server().drain();
  EXPECT_TRUE(waiting->closedByServer());
  midHandshake.sendFrame("room:late");
  EXPECT_EQ(midHandshake.readFrame(), "error:server busy");
  EXPECT_THROW(Client(relay.port()), std::exception);  // the listener is closed

  first->send("still here");
  EXPECT_EQ(second->readExactly(10), "still here");
  EXPECT_EQ(relay.server().figures().roomsWaiting, 0);

  relay.server().endPairs();
  EXPECT_TRUE(second->closedByServer());
  ASSERT_TRUE(log.waitFor(log_lines::relayDone("pair", 10, 0)));
  EXPECT_FALSE(log.contains("read error"));
  const auto figures = relay.server().figures();
  EXPECT_EQ(figures.pairsEnded[at(PairEnd::drain)], 1U);
  EXPECT_EQ(figures.pairsActive, 0);
}

// Every loop accepts through its own descriptor of the listening socket: the
// relay serves through all of them, and a drain stops every one.
TEST(DrainTest, EveryLoopServesAndStopsAccepting) {
  RelayServer relay(shortTimings(), "127.0.0.1:0", 4);
  std::vector<std::pair<std::unique_ptr<Client>, std::unique_ptr<Client>>> pairs;
  for (int i = 0; i < 16; ++i) {
    const std::string room = "room" + std::to_string(i);
    auto first = joinRoom(relay.port(), room);
    pairs.emplace_back(std::move(first), joinRoom(relay.port(), room));
  }
  for (auto& [first, second] : pairs) {
    EXPECT_EQ(second->readFrame(), "paired");
    first->send("x");
    EXPECT_EQ(second->readExactly(1), "x");
  }
  EXPECT_EQ(relay.server().figures().accepted, 32U);

  relay.server().drain();
  // Refused from the moment the drain returns, whichever loop would take it.
  for (int i = 0; i < 8; ++i) EXPECT_THROW(Client(relay.port()), std::exception);
}

// What a process that exits after its pairs have ended relies on.
TEST(DrainTest, SettledLoopsHaveLoggedTheDoneLineOfEveryEndedPair) {
  LogCapture log;
  RelayServer relay;
  auto first = waitingIn(relay.port(), "pair");
  auto second = joinRoom(relay.port(), "pair");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(first->readFrame(), "paired");
  while (relay.server().Stats().first == 0) std::this_thread::sleep_for(50us);
  relay.server().endPairs();
  while (relay.server().Stats().first > 0) std::this_thread::sleep_for(50us);
  EXPECT_TRUE(relay.server().settle(5s));
  EXPECT_TRUE(log.contains(log_lines::relayDone("pair")));
}

}  // namespace
}  // namespace relay::test
