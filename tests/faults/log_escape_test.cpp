// Client text reaches the log with every control byte escaped, on every line
// that carries it, so that no client can split or forge a log line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/log.hpp"
#include "relay/cluster.hpp"
#include "support.hpp"
#include "support/raw_client.hpp"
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

TEST(LogEscapeTest, SingleBytesOutsidePrintableAsciiAndTheBackslashAreEscaped) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::string text{'a', static_cast<char>(byte), 'z'};
    const bool kept = byte >= 0x20 && byte < 0x7f && byte != '\\';
    EXPECT_EQ(log::escape(text), kept ? text : fmt::format("a\\x{:02x}z", byte)) << byte;
  }
}

TEST(LogEscapeTest, WellFormedUtf8IsKeptAndEveryOtherByteEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"back\\slash", "back\\x5cslash"},
      {"\\x0a", "\\x5cx0a"},  // a literal escape
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é€😀
      {"\xc2\xa0", "\xc2\xa0"},                      // U+00A0, first after the C1 controls
      {"\xc2\x85", "\\xc2\\x85"},                    // U+0085 NEL
      {"\xc2\x9b[2J", "\\xc2\\x9b[2J"},              // U+009B CSI
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},              // U+D7FF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},      // U+10FFFF
      {"\x80\x61", "\\x80a"},                        // lone continuation byte
      {"\xc3\x61", "\\xc3a"},                        // lead byte without its tail
      {"x\xc3", "x\\xc3"},                           // cut at the end
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},           // cut four-byte sequence
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate U+D800
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xf5\xfe\xff", "\\xf5\\xfe\\xff"},           // never in UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(log::escape(c.text), c.logged) << printable(c.text, 64);
}

TEST(LogEscapeTest, ExcerptCutsLongTextAfter200BytesAndNamesItsLength) {
  const std::string exact(200, 'a');
  EXPECT_EQ(log::excerpt(exact), exact);
  EXPECT_EQ(log::excerpt(exact + "b"), exact + "... (201 bytes)");
  // A newline as the 200th byte is escaped whole.
  const std::string before(199, 'a');
  EXPECT_EQ(log::excerpt(before + "\n" + std::string(4000, 'b')), before + "\\x0a... (4200 bytes)");
}

std::string escapeBytes(int count) {
  std::string escaped;
  for (int i = 0; i < count; ++i) escaped += "\\x1b";
  return escaped;
}

TEST(LogEscapeTest, RoomNameCutAfter64BytesAndNamesItsLength) {
  const std::string exact(64, 'r');
  EXPECT_EQ(log::roomName(exact), exact);
  EXPECT_EQ(log::roomName(exact + "s"), exact + "... (65 bytes)");
  EXPECT_EQ(log::roomName("a\nb"), "a\\x0ab");
  EXPECT_EQ(log::roomName(std::string(4091, '\x1b')), escapeBytes(64) + "... (4091 bytes)");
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
