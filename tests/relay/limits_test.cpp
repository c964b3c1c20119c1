// Admission limits and rate limits, on a relay over loopback.
#include <gtest/gtest.h>

#include <future>

#include "common/log_lines.hpp"
#include "policy/admission.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

ServerConfig withLimits(AdmissionLimits limits) {
  ServerConfig config(shortTimings(), 2);
  config.limits = limits;
  return config;
}

TEST(AddressKeyTest, IPv4WholeMappedAsIPv4AndIPv6ByItsSlash64) {
  const auto key = [](const char* text) { return addressKey(asio::ip::make_address(text)); };
  EXPECT_EQ(key("203.0.113.9").text(), "203.0.113.9");
  EXPECT_EQ(key("::ffff:203.0.113.9"), key("203.0.113.9"));
  EXPECT_NE(key("203.0.113.9"), key("203.0.113.10"));
  EXPECT_EQ(key("2001:db8:1:2:aaaa::1"), key("2001:db8:1:2:bbbb:cccc:dddd:2"));
  EXPECT_EQ(key("2001:db8:1:2:aaaa::1").text(), "2001:db8:1:2::/64");
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_NE(key("::ffff:0:0"), key("::"));  // 0.0.0.0 is not the IPv6 /64 of ::
}

TEST(AdmissionTest, TicketsHoldAndGiveBackTheirShare) {
  Admission admission({.connections = 3, .handshakesPerAddress = 2, .roomsPerAddress = 1});
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto b = asio::ip::make_address("192.0.2.2");

  auto first = admission.admit(a);
  auto second = admission.admit(a);
  ASSERT_FALSE(first.refused);
  ASSERT_FALSE(second.refused);
  EXPECT_EQ(admission.admit(a).refused, Limit::handshakesPerAddress);
  first.ticket.endHandshake();
  EXPECT_TRUE(first.ticket.reserveRoom());
  EXPECT_FALSE(second.ticket.reserveRoom());
  auto third = admission.admit(a);  // a handshake slot is free again
  ASSERT_FALSE(third.refused);
  EXPECT_EQ(admission.admit(b).refused, Limit::connections);
  EXPECT_EQ(admission.open(), 3);

  first.ticket.releaseRoom();
  EXPECT_TRUE(second.ticket.reserveRoom());
  EXPECT_EQ(admission.addresses(), 1U);
  for (auto* verdict : {&first, &second, &third}) verdict->ticket.release();
  EXPECT_EQ(admission.open(), 0);
  EXPECT_EQ(admission.addresses(), 0U);  // only addresses with live connections stay
}

TEST(AdmissionTest, HandshakesPerAddressRefusedAtOnceUntilOneReachesItsRoom) {
  LogCapture log;
  // The silent clients wait through the once-a-second refusal log: a loaded
  // machine must not end their handshakes first.
  ServerConfig config = withLimits({.handshakesPerAddress = 2});
  config.timings.handshake = 600s;
  RelayServer relay(config);
  Client silent1(relay.port());
  Client silent2(relay.port());
  // Loops accept side by side: both must be admitted (not only accepted,
  // which is counted first) before the third comes.
  ASSERT_TRUE(eventually([&] { return relay.server().figures().connectionsOpen >= 2; }, 60s));
  Client third(relay.port());
  EXPECT_EQ(third.readFrame(), "error:too many connections from this address");
  EXPECT_TRUE(third.closedByServer());
  EXPECT_TRUE(log.waitFor(
      "[admission] refused 1 connections from 127.0.0.1: too many connections from this address"));

  silent1.sendFrame("room:r");  // reaches its room: no longer in its handshake
  EXPECT_EQ(silent1.readFrame(), "ok");
  auto joined = joinRoom(relay.port(), "r");
  EXPECT_EQ(joined->readFrame(), "paired");
  const auto figures = relay.server().figures();
  EXPECT_EQ(figures.refused[at(Limit::handshakesPerAddress)], 1U);
  EXPECT_EQ(figures.connectionsOpen, 3);
}

TEST(AdmissionTest, RoomsPerAddressRefusesANewRoomButNotAJoin) {
  RelayServer relay(withLimits({.roomsPerAddress = 1}));
  auto waiting = waitingIn(relay.port(), "one");
  Client another(relay.port());
  another.sendFrame("room:two");
  EXPECT_EQ(another.readFrame(), "error:too many rooms from this address");
  EXPECT_TRUE(another.closedByServer());

  auto partner = joinRoom(relay.port(), "one");
  EXPECT_EQ(partner->readFrame(), "paired");
  auto next = waitingIn(relay.port(), "two");  // the pairing freed the address's room
  EXPECT_EQ(relay.server().figures().refused[at(Limit::roomsPerAddress)], 1U);
}

TEST(AdmissionTest, ConnectionsOverTheLimitAreBusyAndRefusalsAreLoggedOncePerSecond) {
  LogCapture log;
  VirtualClock time;
  ServerConfig config = withLimits({.connections = 1});
  config.timings = onVirtualTime(time);
  // One loop, the log's: each refusal is counted in the log before its
  // client sees the reply.
  config.threads = 1;
  RelayServer relay(config);
  auto waiting = joinRoom(relay.port(), "full");
  ASSERT_TRUE(log.waitFor(log_lines::createdRoom("full")));
  for (int i = 0; i < 5; ++i) {
    Client refused(relay.port());
    EXPECT_EQ(refused.readFrame(), "error:server busy");
    EXPECT_TRUE(refused.closedByServer());
  }
  // The first refusal at once, the other four at the end of that second.
  EXPECT_TRUE(log.waitFor("[admission] refused 1 connections from 127.0.0.1: server busy"));
  EXPECT_FALSE(log.contains("refused 4 connections"));
  time.advance(1s);
  EXPECT_TRUE(log.waitFor("[admission] refused 4 connections from 127.0.0.1: server busy"));
  const auto figures = relay.server().figures();
  EXPECT_EQ(figures.refused[at(Limit::connections)], 5U);
  EXPECT_EQ(figures.accepted, 6U);
  EXPECT_EQ(figures.connectionsOpen, 1);
}

// Idle pairs a client makes with itself count against its address as much as
// its waiting rooms and handshakes: once they hold its share, it is refused
// at accept, and every other address is still served.
TEST(AdmissionTest, ConnectionsPerAddressCountPairedConnectionsToo) {
  LogCapture log;
  RelayServer relay(withLimits({.connectionsPerAddress = 4}));
  std::vector<std::unique_ptr<Client>> selfPaired;
  for (const char* room : {"a", "b"}) {
    selfPaired.push_back(waitingIn(relay.port(), room));
    selfPaired.push_back(joinRoom(relay.port(), room));
    for (auto it = selfPaired.end() - 2; it != selfPaired.end(); ++it) {
      EXPECT_EQ((*it)->readFrame(), "paired");
    }
  }
  Client refused(relay.port());
  EXPECT_EQ(refused.readFrame(), "error:too many connections from this address");
  EXPECT_TRUE(refused.closedByServer());
  EXPECT_TRUE(log.waitFor(
      "[admission] refused 1 connections from 127.0.0.1: too many open connections from this "
      "address"));

  Client elsewhere(relay.port(), "127.0.0.1", "127.0.0.2");
  elsewhere.sendFrame("room:c");
  EXPECT_EQ(elsewhere.readFrame(), "ok");

  selfPaired[0]->close();  // the pair ends and gives its two connections back
  EXPECT_TRUE(selfPaired[1]->closedByServer());
  auto next = waitingIn(relay.port(), "d");
  const auto figures = relay.server().figures();
  EXPECT_EQ(figures.refused[at(Limit::connectionsPerAddress)], 1U);
  EXPECT_EQ(labelOf(Limit::connectionsPerAddress), "connections_per_ip");
}

TEST(RateLimitTest, ThrottledPairStreamsIntactBothWays) {
  LogCapture log;
  ServerConfig config(shortTimings(), 2);
  config.rates = {.perPair = 1 << 20, .total = 3 << 20};
  RelayServer relay(config);

  // Bulk one way (spliced once a read fills a copy buffer), small messages
  // the other (copied); both queued behind the room requests, so that data
  // is waiting from the moment the pair forms.
  const auto bulk = randomBytes(3 << 20, 7);
  std::string chatter;
  for (int i = 0; i < 200; ++i) chatter += "message " + std::to_string(i) + "\n";
  Client first(relay.port());
  auto sending =
      std::async(std::launch::async, [&] { first.send(frameBytes("room:slow") + bulk); });
  EXPECT_EQ(first.readFrame(), "ok");
  log.waitFor(log_lines::createdRoom("slow"));
  Client second(relay.port());
  second.send(frameBytes("room:slow") + chatter);
  EXPECT_EQ(second.readFrame(), "ok");
  EXPECT_EQ(second.readFrame(), "paired");
  EXPECT_EQ(first.readFrame(), "paired");
  EXPECT_EQ(first.readExactly(chatter.size()), chatter);
  EXPECT_TRUE(second.readExactly(bulk.size()) == bulk);
  sending.get();
  first.close();
  const auto done = log.waitFor(log_lines::relayDone("slow"));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, log_lines::relayDone("slow", bulk.size(), chatter.size()));
}

// A direction asleep for its rate has data waiting, however long it sleeps.
// Below 64 bytes a second a read takes one byte, so each byte here costs a
// sleep of a quarter of a second: well past the idle limit, with the silent
// direction's read timing out, and the pair checked, all through it. Any
// sleep counted as idleness ends the pair within the first.
TEST(RateLimitTest, PairAsleepForItsRateLongerThanTheIdleLimitIsNotIdle) {
  LogCapture log;
  Timings timings = shortTimings();
  timings.forwardRead = 20ms;
  timings.idleLimit = 100ms;
  ServerConfig config(timings, 2);
  config.rates = {.perPair = 4};
  RelayServer relay(config);

  // Queued behind the room request: waiting from the moment the pair forms,
  // so that the pair is never idle for want of the test's own turn.
  const std::string message = "ten bytes!";
  Client first(relay.port());
  first.send(frameBytes("room:slow") + message);
  EXPECT_EQ(first.readFrame(), "ok");
  ASSERT_TRUE(log.waitFor(log_lines::createdRoom("slow")));
  auto second = joinRoom(relay.port(), "slow");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(first.readFrame(), "paired");
  EXPECT_EQ(second->readExactly(message.size()), message);
}

}  // namespace
}  // namespace relay::test
