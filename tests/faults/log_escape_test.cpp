// Client text reaches the log with every control byte escaped, on every line
// that carries it, so that no client can split or forge a log line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/log.hpp"
#include "relay/cluster.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"
#include "support/text.hpp"

namespace relay::test {
namespace {

// The control bytes, and a few more that are escaped on their own: the
// backslash, C1 controls and lead bytes without their tail.
std::vector<unsigned char> controlBytes() {
  std::vector<unsigned char> bytes;
  for (unsigned byte = 0; byte < 0x20; ++byte) bytes.push_back(static_cast<unsigned char>(byte));
  for (const unsigned byte : {0x7fU, 0x5cU, 0x85U, 0x9bU, 0xc3U, 0xffU}) {
    bytes.push_back(static_cast<unsigned char>(byte));
  }
  return bytes;
}

// A room of the longest name, all escape bytes, through every line that
// shows a room name: each carries the name cut short, so a connection's
// share of the log stays small however long its room name.
TEST(LogEscapeTest, LongRoomNamesAreCutInEveryLineThatShowsThem) {
  LogCapture log;
  Timings timings = shortTimings();
  timings.roomTTL = 300ms;
  RelayServer relay(timings);
  const std::string name(4096 - std::string("room:").size(), '\x1b');
  const std::string shown = escapeBytes(64) + "... (4091 bytes)";

  auto pair = makeRawPair(relay.port(), name);
  pair.first->close();
  EXPECT_TRUE(pair.second->closedByPeer());
  EXPECT_TRUE(log.waitFor("[room " + shown + "] relay done"));
  RawClient gone(relay.port());
  gone.sendFrame("room:" + name);
  EXPECT_EQ(gone.readFrame(), "ok");
  gone.reset();
  EXPECT_TRUE(log.waitFor("ping failed, removing room " + shown + ": "));
  RawClient expiring(relay.port());
  expiring.sendFrame("room:" + name);
  EXPECT_TRUE(log.waitFor("room " + shown + " TTL expired"));

  const std::vector<std::string> shapes = {
      "created room " + shown + ", waiting for pair", "joining room " + shown + ", pairing",
      "[room " + shown + "] paired: ", "[room " + shown + "] relay done"};
  for (const auto& shape : shapes) EXPECT_TRUE(log.contains(shape)) << shape;
  for (const auto& line : log.lines()) EXPECT_LT(line.size(), 512U) << line;
}

// Each control byte inside a room name, an invalid message and an
// assignment key, through every line that shows them: created, joining,
// paired, done, ping failed, TTL expired, invalid message, assign.
TEST(LogEscapeTest, EveryControlByteIsEscapedInEveryLineOfClientText) {
  LogCapture log;
  Timings timings = shortTimings();
  timings.keepAlivePeriod = 20ms;
  timings.roomTTL = 300ms;
  RelayServer relay(timings);
  auto cluster = std::make_shared<Cluster>();
  cluster->setHealthy({"127.0.0.1:1"});
  relay.server().setCluster(cluster);

  for (const unsigned char byte : controlBytes()) {
    const std::string raw{static_cast<char>(byte)};
    const std::string escaped = fmt::format("\\x{:02x}", byte);
    SCOPED_TRACE(escaped);

    auto pair = makeRawPair(relay.port(), "pair" + raw + "end");
    pair.first->close();
    EXPECT_TRUE(pair.second->closedByPeer());
    EXPECT_TRUE(log.waitFor("[room pair" + escaped + "end] relay done"));
    EXPECT_TRUE(log.contains("created room pair" + escaped + "end, waiting for pair"));
    EXPECT_TRUE(log.contains("joining room pair" + escaped + "end, pairing"));
    EXPECT_TRUE(log.contains("[room pair" + escaped + "end] paired: "));

    RawClient gone(relay.port());
    gone.sendFrame("room:gone" + raw + "end");
    EXPECT_EQ(gone.readFrame(), "ok");
    gone.reset();
    EXPECT_TRUE(log.waitFor("ping failed, removing room gone" + escaped + "end: "));

    RawClient bad(relay.port());
    bad.sendFrame("bad" + raw + "text");
    EXPECT_EQ(bad.readFrame(), "error:invalid message");
    EXPECT_TRUE(log.waitFor("] invalid message: bad" + escaped + "text"));

    RawClient assign(relay.port());
    assign.sendFrame("assign:key" + raw + "end");
    EXPECT_EQ(assign.readFrame(), "assigned:127.0.0.1:1");
    EXPECT_TRUE(log.waitFor("] assign(key" + escaped + "end) \u2192 127.0.0.1:1"));
  }

  // Rooms that run out of time, one per byte, all waiting at once.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (const unsigned char byte : controlBytes()) {
    waiting.push_back(std::make_unique<RawClient>(relay.port()));
    waiting.back()->sendFrame("room:ttl" + std::string{static_cast<char>(byte)} + "end");
  }
  for (const unsigned char byte : controlBytes()) {
    EXPECT_TRUE(log.waitFor(fmt::format("room ttl\\x{:02x}end TTL expired", byte)));
  }

  for (const auto& line : log.lines()) EXPECT_FALSE(hasControlByte(line)) << line;
}

}  // namespace
}  // namespace relay::test
