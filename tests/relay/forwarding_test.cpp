// Forwarding between paired clients: bytes, counts, endings, idle limit.
#include <gtest/gtest.h>

#include <future>

#include "common/log_lines.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

struct Pair {
  std::unique_ptr<Client> first;
  std::unique_ptr<Client> second;
};

// Pairs two clients in room; early bytes ride right behind each room request.
Pair makePair(std::uint16_t port, const std::string& room, const std::string& firstEarly = "",
              const std::string& secondEarly = "") {
  Pair pair;
  pair.first = std::make_unique<Client>(port);
  pair.first->send(frameBytes("room:" + room) + firstEarly);
  EXPECT_EQ(pair.first->readFrame(), "ok");
  // "ok" comes before the room exists; a keep-alive byte shows the first
  // client waits in it, so the second one joins rather than creates it.
  EXPECT_EQ(pair.first->readExactly(1), "\x01");
  pair.second = std::make_unique<Client>(port);
  pair.second->send(frameBytes("room:" + room) + secondEarly);
  EXPECT_EQ(pair.second->readFrame(), "ok");
  EXPECT_EQ(pair.second->readFrame(), "paired");
  EXPECT_EQ(pair.first->readFrame(), "paired");
  return pair;
}

TEST(ForwardingTest, EarlyBytesComeFirstAndLargeTransfersArriveIntactBothWays) {
  LogCapture log;
  RelayServer relay;
  auto pair = makePair(relay.port(), "big", "early-from-first", "early-from-second");
  const auto oneWay = randomBytes(8 << 20, 1);
  const auto otherWay = randomBytes(6 << 20, 2);
  // Both directions at once, so neither side's buffers can stall the other.
  auto sending = std::async(std::launch::async, [&] {
    pair.first->send(oneWay);
    pair.second->send(otherWay);
  });
  EXPECT_EQ(pair.second->readExactly(16), "early-from-first");
  EXPECT_EQ(pair.first->readExactly(17), "early-from-second");
  EXPECT_TRUE(pair.second->readExactly(oneWay.size()) == oneWay);
  EXPECT_TRUE(pair.first->readExactly(otherWay.size()) == otherWay);
  sending.get();

  pair.first->close();
  EXPECT_TRUE(pair.second->closedByServer());
  const auto done = log.waitFor(log_lines::relayDone("big"));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, log_lines::relayDone("big", 16 + oneWay.size(), 17 + otherWay.size()));
  EXPECT_EQ(relay.server().Stats().second,
            static_cast<std::int64_t>(16 + oneWay.size() + 17 + otherWay.size()));
}

TEST(ForwardingTest, DataSentBeforeAHalfCloseIsDeliveredThenThePairEnds) {
  LogCapture log;
  RelayServer relay;
  auto pair = makePair(relay.port(), "fin");
  const auto data = randomBytes(1 << 20, 3);
  pair.first->send(data);
  pair.first->shutdownSend();
  EXPECT_TRUE(pair.second->readExactly(data.size()) == data);
  EXPECT_TRUE(pair.second->closedByServer());
  EXPECT_TRUE(pair.first->closedByServer());
  EXPECT_TRUE(log.waitFor(log_lines::relayDone("fin", 1048576, 0)));
  EXPECT_FALSE(log.contains("c1->c2 read error"));
}

TEST(ForwardingTest, ResetEndsOnlyThatPair) {
  LogCapture log;
  RelayServer relay;
  auto doomed = makePair(relay.port(), "doomed");
  auto healthy = makePair(relay.port(), "healthy");
  doomed.first->reset();
  EXPECT_TRUE(doomed.second->closedByServer());
  healthy.first->send("still here");
  EXPECT_EQ(healthy.second->readExactly(10), "still here");
  EXPECT_TRUE(log.waitFor(log_lines::relayDone("doomed")));
}

TEST(ForwardingTest, SilentPairEndsAtTheIdleLimitButOneWayTrafficKeepsItAlive) {
  LogCapture log;
  VirtualClock time;
  const Timings timings = onVirtualTime(time);
  RelayServer relay(timings);

  // Time stands still, so no keep-alive byte shows that the first client
  // waits: its log line does.
  const auto pairUp = [&](const std::string& room) {
    Pair pair;
    pair.first = joinRoom(relay.port(), room);
    EXPECT_TRUE(log.waitFor(log_lines::createdRoom(room)));
    pair.second = joinRoom(relay.port(), room);
    EXPECT_EQ(pair.second->readFrame(), "paired");
    EXPECT_EQ(pair.first->readFrame(), "paired");
    return pair;
  };
  auto oneWay = pairUp("chatty");
  auto silent = pairUp("silent");
  // Each step passes one read deadline, with a byte one way on the chatty
  // pair only, once both pairs' watchdogs are armed (the silent pair's is
  // not once it is over). The silent pair ends once the idle limit has
  // passed; the bound only stops a relay that never ends it.
  const auto silentDone = [&] { return log.contains(log_lines::relayDone("silent")); };
  const int stepsToIdle = static_cast<int>(timings.idleLimit / timings.forwardRead);
  for (int step = 0; !silentDone(); ++step) {
    ASSERT_LT(step, 20 * stepsToIdle);
    oneWay.first->send("x");
    ASSERT_EQ(oneWay.second->readExactly(1), "x");
    ASSERT_TRUE(eventually([&] { return time.timers() >= 2 || silentDone(); }, 60s));
    time.advance(timings.forwardRead);
  }
  const auto idle = log.waitFor("[room silent] c");
  ASSERT_TRUE(idle);
  EXPECT_NE(idle->find(" idle timeout (无活动 "), std::string::npos) << *idle;
  EXPECT_TRUE(idle->ends_with("s, 已转发 0 字节)")) << *idle;
  EXPECT_TRUE(log.waitFor(log_lines::relayDone("silent", 0, 0)));
  EXPECT_TRUE(silent.first->closedByServer());
  EXPECT_FALSE(log.contains(log_lines::relayDone("chatty")));
}

TEST(ForwardingTest, ActiveSessionsFollowThePairs) {
  LogCapture log;
  RelayServer relay;
  std::vector<Pair> pairs;
  for (int i = 0; i < 5; ++i) pairs.push_back(makePair(relay.port(), "s" + std::to_string(i)));
  ASSERT_TRUE(log.waitFor("[room s4] paired"));
  // The joining task counts the pair just after logging it.
  EXPECT_TRUE(eventually([&] { return relay.server().Stats().first == 5; }, 60s));
  for (auto& pair : pairs) pair.second->close();
  for (auto& pair : pairs) EXPECT_TRUE(pair.first->closedByServer());
  EXPECT_TRUE(eventually([&] { return relay.server().Stats().first == 0; }, 60s));
}

// A side still connected when its partner ends gets everything, then the
// end of the stream; what it sends after that is left unread and uncounted,
// and its socket closes once everything written to it is acknowledged (it
// would otherwise wait for the linger limit, which is long here).
TEST(ForwardingTest, TheSideLeftGetsEverythingThenTheSocketCloses) {
  LogCapture log;
  Timings timings = shortTimings();
  timings.linger = 600s;
  RelayServer relay(timings);
  auto pair = makePair(relay.port(), "left");
  pair.first->send("bye");
  pair.first->shutdownSend();
  EXPECT_EQ(pair.second->readExactly(3), "bye");
  EXPECT_TRUE(pair.second->closedByServer());
  pair.second->send(std::string(64 << 10, 'x'));
  EXPECT_TRUE(eventually([&] { return relay.server().figures().socketsLingering == 0; }, 60s));
  EXPECT_TRUE(log.waitFor(log_lines::relayDone("left", 3, 0)));
  EXPECT_EQ(relay.server().figures().bytes, 3U);
}

// However the keep-alive timer and the joining client line up, the first
// client sees "ok", keep-alive bytes only, "paired", then its partner's bytes.
TEST(ForwardingTest, NoKeepAliveByteEverFollowsPaired) {
  Timings timings = shortTimings();
  timings.keepAlivePeriod = std::chrono::milliseconds(1);
  RelayServer relay(timings, "127.0.0.1:0", 2);
  for (int i = 0; i < 200; ++i) {
    const std::string room = "race" + std::to_string(i);
    auto first = joinRoom(relay.port(), room);
    std::this_thread::sleep_for(std::chrono::microseconds(i * 20 % 3000));
    auto second = joinRoom(relay.port(), room);
    second->send("DATA");
    ASSERT_EQ(first->readFrame(), "paired") << room;
    ASSERT_EQ(first->readExactly(4), "DATA") << room;
  }
}

}  // namespace
}  // namespace relay::test
