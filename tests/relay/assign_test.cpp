// Assignment requests and the cluster's choice.
#include <gtest/gtest.h>

#include "relay/cluster.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

// The chosen index is the checksum modulo the number of relays. Read as a signed number,
// 0xE4733A2A would be negative and leave remainder -2 with 3 relays, which is no index; unsigned
// it leaves 2.
TEST(ClusterTest, ChoosesByCrc32OfTheKeyTakenUnsigned) {
  struct Case {
    std::string key;
    std::size_t relays;
    std::string chosen;
  };
  for (const auto& c : {Case{"abc", 4, "r2"},    // 0x352441C2 % 4
                        Case{"abc", 5, "r3"},    // % 5
                        Case{"room1", 3, "r2"},  // 0xE4733A2A, above 2^31
                        Case{"", 3, "r0"},       // no bytes, checksum 0
                        Case{"anything", 1, "r0"}}) {
    Cluster cluster;
    std::vector<std::string> list;
    // Names carry their position, so the chosen name shows the index directly.
    for (std::size_t i = 0; i < c.relays; ++i) list.push_back("r" + std::to_string(i));
    cluster.setHealthy(list);
    auto [chosen, error] = cluster.Assign(c.key);
    EXPECT_FALSE(error);
    EXPECT_EQ(chosen, c.chosen) << c.key << " of " << c.relays;
  }
}

// With no relays there is nothing to take a remainder by, so Assign reports an error and an empty
// name.
TEST(ClusterTest, EmptyListHasNoHealthyRelayAndCopiesAreIndependent) {
  Cluster cluster;
  auto [chosen, error] = cluster.Assign("k");
  EXPECT_EQ(error.message(), "no healthy relay");
  EXPECT_EQ(chosen, "");

  cluster.setHealthy({"a", "b"});
  auto copy = cluster.Healthy();
  copy[0] = "changed";
  EXPECT_EQ(cluster.Healthy(), (std::vector<std::string>{"a", "b"}));
}

// A connection serves one assignment: the server sends a single reply frame, then closes.
std::string ask(std::uint16_t port, const std::string& key) {
  Client client(port);
  client.sendFrame("assign:" + key);
  auto reply = client.readFrame();
  EXPECT_TRUE(client.closedByServer());
  return reply;
}

// Even an empty key gets this answer, so a missing cluster is reported whatever the key.
TEST(AssignTest, WithoutClusterEveryRequestIsNotSupported) {
  LogCapture log;
  RelayServer relay;
  EXPECT_EQ(ask(relay.port(), "key"), "error:assign not supported");
  EXPECT_EQ(ask(relay.port(), ""), "error:assign not supported");
  EXPECT_TRUE(log.waitFor("] assign: cluster not configured"));
}

TEST(AssignTest, WithClusterAnswersTheChoiceOrNoHealthyRelay) {
  LogCapture log;
  RelayServer relay;
  // The test keeps its share of the cluster, so the list set below reaches the running server
  // without another setCluster.
  auto cluster = std::make_shared<Cluster>();
  relay.server().setCluster(cluster);
  EXPECT_EQ(ask(relay.port(), "abc"), "error:no healthy relay");
  EXPECT_TRUE(log.waitFor("] assign(abc): no healthy relay"));

  // With four relays "abc" again gives index 2, here h2:1; the colon in the name passes through
  // unchanged.
  cluster->setHealthy({"h0:1", "h1:1", "h2:1", "h3:1"});
  EXPECT_EQ(ask(relay.port(), "abc"), "assigned:h2:1");
  EXPECT_TRUE(log.waitFor("] assign(abc) → h2:1 (healthy=[h0:1 h1:1 h2:1 h3:1])"));
}

}  // namespace
}  // namespace relay::test
