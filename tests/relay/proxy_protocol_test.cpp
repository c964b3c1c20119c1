// A relay behind a load balancer: connections from a trusted source begin
// with a PROXY header, which names the client everywhere the relay names its
// peer. The balancer here is any client on 127.0.0.1; 127.0.0.2 is not trusted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_lines.hpp"
#include "policy/admission.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

using namespace std::string_literals;

ServerConfig trusting(const std::string& sources, AdmissionLimits limits = {}) {
  ServerConfig config(shortTimings(), 2);
  config.proxySources = ProxySources::parse(sources).first;
  config.limits = limits;
  return config;
}

std::string v1(const std::string& client, int port) {
  return "PROXY TCP4 " + client + " 127.0.0.1 " + std::to_string(port) + " 9000\r\n";
}

// A version 2 PROXY (or LOCAL) header for an IPv6 client.
std::string v2(const std::string& clientBytes, int port, bool local = false) {
  std::string header = "\r\n\r\n\0\r\nQUIT\n"s + (local ? "\x20" : "\x21") + "\x21\x00\x24"s;
  header += clientBytes + std::string(15, '\0') + "\x01";
  header += static_cast<char>(port >> 8);
  header += static_cast<char>(port & 0xFF);
  return header + "\x23\x28"s;
}

const std::string client6 = "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x07";

std::uint64_t refusedHeaders(RelayServer& relay) { return relay.server().figures().proxyRefused; }

TEST(ProxyProtocolTest, HeadersNameTheClientsOfAPairAndTheirBytesPassUnchanged) {
  LogCapture log;
  RelayServer relay(trusting("127.0.0.0/30"));
  Client first(relay.port());
  // The room request rides in the same segment: the header takes no byte of it.
  first.send(v1("192.0.2.1", 56324) + frameBytes("room:r"));
  EXPECT_EQ(first.readFrame(), "ok");
  EXPECT_TRUE(log.waitFor(log_lines::createdRoom("192.0.2.1:56324", "r")));
  Client second(relay.port());
  second.send(v2(client6, 4000) + frameBytes("room:r") + "early");
  EXPECT_EQ(second.readFrame(), "ok");
  EXPECT_EQ(second.readFrame(), "paired");
  EXPECT_EQ(first.readFrame(), "paired");
  EXPECT_TRUE(log.waitFor(log_lines::paired("r", "192.0.2.1:56324", "[2001:db8::7]:4000")));
  EXPECT_EQ(first.readExactly(5), "early");
  first.send("reply");
  EXPECT_EQ(second.readExactly(5), "reply");
  EXPECT_EQ(refusedHeaders(relay), 0U);
}

// The limits count the client the header names, not the balancer.
TEST(ProxyProtocolTest, PerAddressLimitsCountTheCarriedAddress) {
  LogCapture log;
  RelayServer relay(trusting("127.0.0.1", {.connectionsPerAddress = 1}));
  Client a(relay.port());
  a.send(v1("192.0.2.1", 1000) + frameBytes("room:a"));
  EXPECT_EQ(a.readFrame(), "ok");
  Client again(relay.port());
  again.send(v1("192.0.2.1", 1001));
  EXPECT_EQ(again.readFrame(), "error:too many connections from this address");
  EXPECT_TRUE(log.waitFor(
      "[admission] refused 1 connections from 192.0.2.1: too many open connections from this "
      "address"));
  Client b(relay.port());
  b.send(v1("192.0.2.2", 1000) + frameBytes("room:b"));
  EXPECT_EQ(b.readFrame(), "ok");
}

// A header without an address keeps the balancer's; LOCAL is the balancer's
// own check, closed without a word.
TEST(ProxyProtocolTest, UnknownKeepsTheBalancersAddressAndLocalClosesQuietly) {
  LogCapture log;
  RelayServer relay(trusting("127.0.0.1"));
  Client unknown(relay.port());
  unknown.send("PROXY UNKNOWN\r\n" + frameBytes("room:u"));
  EXPECT_EQ(unknown.readFrame(), "ok");
  EXPECT_TRUE(log.waitFor("[" + unknown.localAddress() + "] created room u"));

  Client check(relay.port());
  check.send(v2(client6, 4000, true));
  EXPECT_TRUE(check.closedByServer());
  EXPECT_EQ(refusedHeaders(relay), 0U);
  EXPECT_FALSE(log.contains("[proxy]"));
  EXPECT_EQ(relay.server().figures().handshakes[at(HandshakeOutcome::eof)], 0U);
}

// Each refusal is its own reason, so each gets its own line at once.
TEST(ProxyProtocolTest, ATrustedSourceWithoutAValidHeaderIsClosedCountedAndLogged) {
  struct Case {
    std::string bytes;
    bool closeAfter;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {frameBytes("room:r"), false, "not a PROXY header"},
      {"PROXY TCP4 192.0.2.1 198.51", true, "closed before a whole header"},
      {"PROXY " + std::string(120, 'x'), false, "header too long"},
      {"PROXY TCP4 ::1 ::2 1 2\r\n", false, "address not of its family"},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 1 70000\r\n", false, "bad port"},
      {"PROXY TCP4 192.0.2.1\r\n", false, "malformed header"},
      {"\r\n\r\n\0\r\nQUIT\n\x11\x11\0\0"s, false, "unsupported version or command"},
      {"PROX", false, "no header in time"},
  };
  LogCapture log;
  RelayServer relay(trusting("127.0.0.1"));
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Client client(relay.port());
    client.send(c.bytes);
    if (c.closeAfter) client.shutdownSend();
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(log.waitFor("[proxy] refused 1 connections from 127.0.0.1: " + c.reason));
    EXPECT_EQ(refusedHeaders(relay), ++refused);
  }
  EXPECT_FALSE(log.contains("read room frame"));
  EXPECT_EQ(relay.server().figures().connectionsOpen, 0);
}

// A source not on the list is never believed: its header is just bytes that
// make no frame, as on a relay without the option.
TEST(ProxyProtocolTest, AnUntrustedSourcesHeaderIsAnInvalidFrame) {
  LogCapture log;
  RelayServer relay(trusting("127.0.0.1"));
  Client stranger(relay.port(), "127.0.0.1", "127.0.0.2");
  stranger.send(v1("192.0.2.1", 1000) + frameBytes("room:r"));
  EXPECT_TRUE(stranger.closedByServer());
  EXPECT_TRUE(log.waitFor("[127.0.0.2:"));
  EXPECT_TRUE(log.waitFor("read room frame: invalid frame length"));
  EXPECT_EQ(refusedHeaders(relay), 0U);
}

}  // namespace
}  // namespace relay::test
