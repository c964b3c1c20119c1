// The real relay-server behind a real haproxy over loopback: one frontend
// sends version 1 PROXY headers, the other version 2 with health checks.
// Clients connect from their own loopback addresses, so the addresses the
// headers carry differ from haproxy's (127.0.0.1).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/log_lines.hpp"
#include "support/loopback_http.hpp"
#include "support/raw_client.hpp"
#include "support/sandbox.hpp"

namespace relay::cli::test {
namespace {

using namespace relay::test;
namespace fs = std::filesystem;

// The fixture starts the relay, then haproxy in front of it, and holds each test back until the
// relay has counted its first connection. Tests connect with clientFrom to either frontend port
// and use localAddress to learn which address the relay should log for that client. Metrics are
// read straight from the relay on a port of their own, not through haproxy.
constexpr const char* haproxyPath = "/usr/sbin/haproxy";

// Both backends lead to the same relay port and differ in the header version. Only the second has
// "check", so all health checks arrive with version 2 headers, about one every 100 ms.
std::string haproxyConfig(int v1Port, int v2Port, int relayPort) {
  const std::string relay = "127.0.0.1:" + std::to_string(relayPort);
  return "defaults\n"
         "    mode tcp\n"
         "    timeout connect 5s\n"
         "    timeout client 60s\n"
         "    timeout server 60s\n"
         "frontend v1\n"
         "    bind 127.0.0.1:" +
         std::to_string(v1Port) +
         "\n"
         "    default_backend relay_v1\n"
         "frontend v2\n"
         "    bind 127.0.0.1:" +
         std::to_string(v2Port) +
         "\n"
         "    default_backend relay_v2\n"
         "backend relay_v1\n"
         "    server relay " +
         relay +
         " send-proxy\n"
         "backend relay_v2\n"
         "    server relay " +
         relay + " send-proxy-v2 check inter 100ms\n";
}

// A client connected to port from its own loopback address.
std::unique_ptr<RawClient> clientFrom(const char* source, int port) {
  // The socket must still be unconnected here, because the source address has to be bound before
  // connect.
  auto client = std::make_unique<RawClient>();
  sockaddr_in local{};
  // The port stays zero from the initializer, so the kernel picks a free one. Linux accepts any
  // 127.x.x.x address as a source without setup.
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  if (::bind(client->fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error(std::string("bind ") + source);
  }
  client->connect(static_cast<std::uint16_t>(port));
  return client;
}

std::string localAddress(const RawClient& client) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &size);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

class HaproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without haproxy the tests are skipped on a developer's machine but fail where CI is "true",
    // so that they can't silently drop out there. Either way SetUp returns at once and the test
    // body does not run.
    if (::access(haproxyPath, X_OK) != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "haproxy is not installed (scripts/setup.sh installs it)";
      }
      GTEST_SKIP() << "haproxy is not installed (scripts/setup.sh installs it)";
    }
    // The limit of one connection per address is what proves the header is used: counted by
    // haproxy's address, a second client would already be refused.
    relay_ = std::make_unique<Proc>(box_.spawn(
        {"run", "-a", "127.0.0.1:" + std::to_string(relayPort_), "--pool", "none", "--public-addr",
         "198.51.100.7:1", "--metrics", "127.0.0.1:" + std::to_string(metricsPort_),
         "--proxy-protocol", "127.0.0.1", "--max-connections-per-ip", "1"}));
    ASSERT_TRUE(relay_->waitForOutput(std::string(log_lines::listeningPrefix))) << relay_->output();
    const fs::path config = box_.dir() / "haproxy.cfg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // haproxy reads it.
    std::ofstream(config) << haproxyConfig(v1Port_, v2Port_, relayPort_);
    // "-db" keeps haproxy in the foreground, so the Proc holds the real process and not a parent
    // that exits.
    haproxy_ =
        std::make_unique<Proc>(haproxyPath, std::vector<std::string>{"-db", "-f", config.string()},
                               box_.dir() / "haproxy.out");
    // haproxy binds its frontends before its first health check: one that
    // has reached the relay shows it ready. A probe of our own would be
    // passed on and closed, and the relay would log it.
    ASSERT_TRUE(eventually([&] { return accepted() >= 1; })) << haproxy_->output();
  }

  std::string metrics() const { return httpBody(httpGet(metricsPort_, "/metrics")); }
  int accepted() const {
    const auto text = metrics();
    // The leading newline skips the comment lines that also carry the name. A missing metric
    // counts as 0, which keeps the wait in SetUp going.
    const std::string name = "\nrelay_connections_accepted_total ";
    const auto at = text.find(name);
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + name.size()));
  }
  bool metricsShow(const std::string& line) const {
    // Matches a whole line, so a wanted value of 1 is not found in 12.
    return eventually([&] { return metrics().find("\n" + line + "\n") != std::string::npos; });
  }

  // Members are destroyed in reverse order: haproxy first, then the relay, and last the sandbox
  // whose directory they use.
  Sandbox box_;
  int relayPort_ = freePort();
  int metricsPort_ = freePort();
  int v1Port_ = freePort();
  int v2Port_ = freePort();
  std::unique_ptr<Proc> relay_;
  std::unique_ptr<Proc> haproxy_;
};

TEST_F(HaproxyTest, ClientsPairThroughBothVersionsUnderTheirOwnAddresses) {
  auto first = clientFrom("127.0.0.2", v1Port_);
  ASSERT_TRUE(first->sendFrame("room:lb"));
  EXPECT_EQ(first->readFrame(), "ok");
  const std::string firstAddr = localAddress(*first);
  // Waiting for the room before the second client connects settles which address comes first in
  // the "paired" line.
  ASSERT_TRUE(relay_->waitForOutput("[" + firstAddr + "] created room lb")) << relay_->output();

  auto second = clientFrom("127.0.0.3", v2Port_);
  ASSERT_TRUE(second->sendFrame("room:lb"));
  EXPECT_EQ(second->readFrame(), "ok");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(first->readFrame(), "paired");
  EXPECT_TRUE(relay_->waitForOutput(log_lines::paired("lb", firstAddr, localAddress(*second))))
      << relay_->output();
  const std::string payload(100000, 'p');
  ASSERT_TRUE(first->send(payload));
  EXPECT_EQ(second->readExactly(payload.size()), payload);
  ASSERT_TRUE(second->send("back"));
  EXPECT_EQ(first->readExactly(4), "back");

  // One connection per address: a second one from 127.0.0.2 is refused,
  // while every connection reaches the relay from haproxy's one address.
  auto again = clientFrom("127.0.0.2", v2Port_);
  EXPECT_EQ(again->readFrame(), "error:too many connections from this address");
  auto other = clientFrom("127.0.0.4", v1Port_);
  ASSERT_TRUE(other->sendFrame("room:other"));
  EXPECT_EQ(other->readFrame(), "ok");
  EXPECT_TRUE(relay_->waitForOutput(
      "[admission] refused 1 connections from 127.0.0.2: too many open connections"))
      << relay_->output();
  EXPECT_EQ(relay_->output().find("[127.0.0.1:"), std::string::npos) << relay_->output();
}

// haproxy's health checks carry LOCAL headers: closed without a word.
TEST_F(HaproxyTest, HealthChecksAreClosedQuietly) {
  // No client connects in this test, so these connections come from health checks. Several are
  // awaited so that one lucky check is not enough.
  EXPECT_TRUE(eventually([&] { return accepted() >= 5; }));
  EXPECT_TRUE(metricsShow("relay_proxy_header_refused_total 0"));
  EXPECT_TRUE(metricsShow("relay_connections_open 0"));
  // The log is read only after the metrics have settled, so the checks counted above have had
  // their chance to write to it.
  const auto log = relay_->output();
  EXPECT_EQ(log.find("[proxy]"), std::string::npos) << log;
  EXPECT_EQ(log.find("read room frame"), std::string::npos) << log;
}

}  // namespace
}  // namespace relay::cli::test
