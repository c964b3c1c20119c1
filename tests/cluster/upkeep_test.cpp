// Cluster upkeep over real loopback relays, with short timings: discovery,
// probes, the healthy list clients are answered from, the own address.
#include "cluster/upkeep.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "cluster/discovery.hpp"
#include "common/text.hpp"
#include "relay/cluster.hpp"
#include "support/dnsmasq.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

using List = std::vector<std::string>;

// Rounds of 100 ms let dozens of discovery, probe and address checks fit into the 5 s waits below.
// A peer is dropped only after two failed probes in a row, so one whose port refuses connections
// goes after about two rounds.
ClusterTimings fastTimings() {
  ClusterTimings timings;
  timings.rediscover = 100ms;
  timings.probePeriod = 100ms;
  timings.probeConnect = 500ms;
  timings.selfAddrCheck = 100ms;
  return timings;
}

// Upkeep of the peers `peers` names, for a relay announced as `self` on port 7000.
ClusterOptions optionsFor(const std::string& peers, const std::string& self,
                          const std::string& dnsServers = "") {
  ClusterOptions options;
  // Only the parsed source is kept and the error is dropped, so callers must pass a value that
  // parsePeers accepts.
  options.source = parsePeers(peers).first;
  options.selfAddr = self;
  options.selfPort = "7000";
  options.timings = fastTimings();
  options.dnsServers = dnsServers;
  return options;
}

// Opens a new connection for the one question, so no state carries over between keys. An empty key
// is still a valid request, sent as "assign:" alone.
std::string ask(std::uint16_t port, const std::string& key) {
  Client client(port);
  client.sendFrame("assign:" + key);
  return client.readFrame();
}

// Works out the relay's choice separately from the server, so the two can be compared. The length
// is passed explicitly, so any byte may occur in a key. "abc" has CRC-32 891568578, which is 0
// modulo 3 and picks the first of three entries; the empty key has CRC 0 and also picks the first.
// The list must not be empty, or the modulo divides by zero.
std::string expectedChoice(const List& sorted, const std::string& key) {
  const auto crc = ::crc32_z(0L, reinterpret_cast<const Bytef*>(key.data()), key.size());
  return "assigned:" + sorted[crc % sorted.size()];
}

// Compares order as well as content, so expected must already be in canonical order. Returns at
// the first match, which does not show that the list then stays that way.
bool waitForList(const Cluster& cluster, const List& expected, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cluster.Healthy() == expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a change that came during the final sleep.
  return cluster.Healthy() == expected;
}

// One relay of a loopback cluster: a real server answering from its cluster.
struct Member {
  // Port 0 lets the system pick a free one. A fixed port brings a stopped relay back under the
  // entry its peers already know.
  explicit Member(std::uint16_t port = 0)
      : relay(shortTimings(), "127.0.0.1:" + std::to_string(port)) {
    // Server and upkeep share this one Cluster: the upkeep keeps its healthy list current and the
    // server answers "assign:" from it.
    relay.server().setCluster(cluster);
  }
  std::string entry() const { return "127.0.0.1:" + std::to_string(relay.port()); }
  // Kept apart from the constructor because the peers value names the ports of all members, which
  // are known only once their servers exist.
  void startUpkeep(const std::string& peers, const std::string& dnsServers = "") {
    ClusterOptions options;
    options.dnsServers = dnsServers;
    options.source = parsePeers(peers).first;
    options.selfAddr = entry();
    options.selfPort = std::to_string(relay.port());
    options.timings = fastTimings();
    upkeep = std::make_unique<ClusterUpkeep>(cluster, options);
    upkeep->Start();
  }

  // Members are destroyed in reverse order, so the upkeep ends before the server, and both before
  // this handle on the cluster they use. Keep upkeep declared last.
  std::shared_ptr<Cluster> cluster = std::make_shared<Cluster>();
  RelayServer relay;
  std::unique_ptr<ClusterUpkeep> upkeep;
};

TEST(UpkeepTest, RelaysAgreeDropAStoppedPeerAndTakeItBack) {
  LogCapture log;
  std::vector<std::unique_ptr<Member>> members;
  for (int i = 0; i < 3; ++i) members.push_back(std::make_unique<Member>());
  List all;
  for (const auto& m : members) all.push_back(m->entry());
  // Ports are sorted as text, so this order can differ from that of members; look up a member's
  // entry through entry(), not by its index in all.
  all = canonicalList(all);
  const std::string peers = all[0] + "," + all[1] + "," + all[2];
  for (auto& m : members) m->startUpkeep(peers);

  // The empty key and a lone 0xff byte, which is not valid UTF-8, check that keys are hashed as
  // raw bytes.
  const List keys{"", "abc", "room1", "chat-42", "\xff"};
  for (auto& m : members) ASSERT_TRUE(waitForList(*m->cluster, all, 5s));
  for (const auto& key : keys) {
    for (auto& m : members) EXPECT_EQ(ask(m->relay.port(), key), expectedChoice(all, key));
  }

  // Port and entry must be read before the reset below destroys the member; both are needed again
  // for its return.
  const auto port = members[2]->relay.port();
  const auto gone = members[2]->entry();
  // Ends the upkeep and the server together, so the port closes and the others' probes fail to
  // connect.
  members[2].reset();
  List two = all;
  std::erase(two, gone);
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(waitForList(*members[i]->cluster, two, 5s));
  EXPECT_TRUE(log.waitFor("[cluster] peer " + gone + " is unhealthy: connect: "));
  for (const auto& key : keys) {
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(ask(members[i]->relay.port(), key), expectedChoice(two, key));
  }

  // The same port gives the same entry, so all is again the expected list. The cluster is a new
  // one, and this relay has to learn its peers afresh.
  members[2] = std::make_unique<Member>(port);
  members[2]->startUpkeep(peers);
  for (auto& m : members) ASSERT_TRUE(waitForList(*m->cluster, all, 5s));
  EXPECT_TRUE(log.waitFor("[cluster] peer " + gone + " is healthy"));
  // Probes send nothing, so the relays probed log nothing about them.
  EXPECT_FALSE(log.contains("read room frame"));
  const auto counts = members[0]->upkeep->counts();
  // The relay counts itself: two peers and its own entry make 3.
  EXPECT_EQ(counts.healthy, 3);
  EXPECT_EQ(counts.unhealthy, 0);
}

TEST(UpkeepTest, APeerWithoutAddressNeverJoinsAndTheOwnEntryAlwaysDoes) {
  LogCapture log;
  Member self;
  // Nothing listens on port 1 of 127.0.0.1, nor serves names there, so
  // connects are refused and relay-x.test has no address.
  self.startUpkeep(self.entry() + ",127.0.0.1:1,relay-x.test:7000", "127.0.0.1:1");
  EXPECT_TRUE(log.waitFor("[cluster] peer 127.0.0.1:1 is unhealthy: connect: Connection refused"));
  EXPECT_TRUE(log.waitFor("[cluster] peer relay-x.test:7000 is unhealthy: no address"));
  // Read after both failures are logged, so the two other entries have been judged by now and not
  // merely left waiting for a first probe.
  EXPECT_EQ(self.cluster->Healthy(), List{self.entry()});
  EXPECT_EQ(self.upkeep->counts().unhealthy, 2);
}

TEST(UpkeepTest, ADetectedAddressThatChangesReplacesTheOwnEntry) {
  LogCapture log;
  auto cluster = std::make_shared<Cluster>();
  // Atomic because the upkeep may call the detector from a thread other than the test's. Declared
  // before the upkeep, so the captured reference stays valid until the upkeep is gone.
  std::atomic<int> calls{0};
  ClusterOptions options = optionsFor("127.0.0.1:1", "198.51.100.1:7000");
  options.detectSelfAddr = [&calls]() -> std::pair<std::string, Error> {
    // The first check fails and must leave the old address in place; the second brings the new
    // one. Later calls repeat that address, so nothing changes again.
    if (++calls == 1) return {"", Error("request failed: no route")};
    return {"198.51.100.2:7000", {}};
  };
  ClusterUpkeep upkeep(cluster, options);
  upkeep.Start();
  EXPECT_TRUE(log.waitFor("[cluster] public address check failed: request failed: no route"));
  EXPECT_TRUE(
      log.waitFor("[cluster] public address changed: 198.51.100.1:7000 → 198.51.100.2:7000"));
  // The only peer refuses connections, so the list is the own entry alone. An exact match also
  // shows that the old address is gone.
  EXPECT_TRUE(waitForList(*cluster, {"198.51.100.2:7000"}, 5s));
  EXPECT_EQ(upkeep.SelfAddr(), "198.51.100.2:7000");
}

TEST(DiscoveryTest, SrvTargetsElseTheNamesAddressesWithTheListenPort) {
  if (!Dnsmasq::installed())
    GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh installs it)";
  // The targets are given out of order and one in mixed case, to show that entries come back
  // sorted and in lower case. relay-b.test has no host record on purpose.
  const auto dns = Dnsmasq::onFreePort(
      {"--srv-host=_relay._tcp.srv.test,relay-b.test,7001",
       "--srv-host=_relay._tcp.srv.test,Relay-A.test,7000", "--host-record=relay-a.test,127.0.0.2",
       "--host-record=relays.test,127.0.0.3", "--host-record=relays.test,127.0.0.2,::1"});
  ASSERT_TRUE(dns);
  const DiscoveryOptions options{false, dns->servers()};
  const auto endpoint = [](const char* ip, unsigned short p) {
    return tcp::endpoint(asio::ip::make_address(ip), p);
  };

  // SRV records carry their own ports, so "9000" must not show up in the result. A target without
  // an address stays in it with an empty address list.
  auto [srv, srvError] = discoverPeers(parsePeers("srv.test").first, "9000", options);
  ASSERT_FALSE(srvError) << srvError.message();
  EXPECT_EQ(srv.origin, PeerOrigin::srv);
  EXPECT_EQ(srv.peers, (std::vector<Peer>{{"relay-a.test:7000", {endpoint("127.0.0.2", 7000)}},
                                          {"relay-b.test:7001", {}}}));

  // relays.test has no SRV record, so its three addresses become the peers, each with the listen
  // port 9000 and IPv6 in brackets.
  auto [named, namedError] = discoverPeers(parsePeers("relays.test").first, "9000", options);
  ASSERT_FALSE(namedError) << namedError.message();
  EXPECT_EQ(named.origin, PeerOrigin::addresses);
  EXPECT_EQ(named.peers, (std::vector<Peer>{{"127.0.0.2:9000", {endpoint("127.0.0.2", 9000)}},
                                            {"127.0.0.3:9000", {endpoint("127.0.0.3", 9000)}},
                                            {"[::1]:9000", {endpoint("::1", 9000)}}}));

  auto [none, noneError] = discoverPeers(parsePeers("none.test").first, "9000", options);
  EXPECT_EQ(noneError.message(), "none.test: Domain name not found");
}

TEST(DiscoveryTest, AddressesInAListAskNoNameServer) {
  // A name server that never answers: a question to it would stall the round.
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Without this, the receive at the end would block forever in the good case, where no question
  // arrives.
  silent.non_blocking(true);
  const DiscoveryOptions options{false,
                                 "127.0.0.1:" + std::to_string(silent.local_endpoint().port())};

  auto [found, error] =
      discoverPeers(parsePeers("127.0.0.2:7000,[::1]:7001").first, "9000", options);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(found.peers,
            (std::vector<Peer>{
                {"127.0.0.2:7000", {tcp::endpoint(asio::ip::make_address("127.0.0.2"), 7000)}},
                {"[::1]:7001", {tcp::endpoint(asio::ip::make_address("::1"), 7001)}}}));
  std::array<char, 512> question{};
  error_code nothing;
  silent.receive(asio::buffer(question), 0, nothing);
  // discoverPeers has returned, so a question sent over loopback would already be queued here;
  // would_block means none was sent.
  EXPECT_EQ(nothing, asio::error::would_block);
}

TEST(DiscoveryTest, AFailedLookupKeepsTheLastPeersAndIsLoggedOnce) {
  if (!Dnsmasq::installed())
    GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh installs it)";
  LogCapture log;
  const std::vector<std::string> records{"--srv-host=_relay._tcp.srv.test,relay-a.test,7000",
                                         "--host-record=relay-a.test,127.0.0.2"};
  auto dns = Dnsmasq::onFreePort(records);
  ASSERT_TRUE(dns);
  // The upkeep goes on asking the address it was given at the start, so the second dnsmasq has to
  // come back on this port.
  const int port = dns->port();
  auto cluster = std::make_shared<Cluster>();
  ClusterUpkeep upkeep(cluster, optionsFor("srv.test", "relay-a.test:7000", dns->servers()));
  upkeep.Start();
  EXPECT_TRUE(log.waitFor("[cluster] peers found: [relay-a.test:7000]"));

  dns.reset();
  EXPECT_TRUE(log.waitFor("[cluster] discovery failed: _relay._tcp.srv.test: ", 20s));
  const auto errors = upkeep.counts().discoveryErrors;
  // A lower bound only, since failing rounds go on while the test reads the count.
  EXPECT_GE(errors, 1);
  // Back on the same port; should another program have taken it meanwhile,
  // the test fails here rather than hang.
  dns = std::make_unique<Dnsmasq>("127.0.0.1", port, records);
  ASSERT_TRUE(dns->ready());
  EXPECT_TRUE(log.waitFor("[cluster] discovery works again", 20s));
  // Rounds repeat every 100 ms, so several may fail before the server is back, yet only the first
  // of the run may write a line.
  int failedLines = 0;
  for (const auto& line : log.lines())
    failedLines += line.find("discovery failed") != std::string::npos;
  EXPECT_EQ(failedLines, 1);
  // Nothing here listens on relay-a.test:7000; the entry is in the list because it is the relay's
  // own, not through a probe.
  EXPECT_EQ(cluster->Healthy(), List{"relay-a.test:7000"});
}

TEST(UpkeepTest, AnotherSpellingOfTheOwnAddressIsThisRelay) {
  if (!Dnsmasq::installed())
    GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh installs it)";
  const auto dns = Dnsmasq::onFreePort({"--host-record=alias.test,127.0.0.1"});
  ASSERT_TRUE(dns);
  LogCapture log;
  Member self;
  Member other;
  const std::string alias = "alias.test:" + std::to_string(self.relay.port());
  self.startUpkeep(self.entry() + "," + other.entry() + "," + alias, dns->servers());
  EXPECT_TRUE(log.waitFor("[cluster] peer " + alias + " is this relay (" + self.entry() +
                          "): not probed, not handed out"));
  EXPECT_TRUE(waitForList(*self.cluster, canonicalList({self.entry(), other.entry()}), 5s));
  // The alias is set aside rather than counted as a failed peer.
  EXPECT_EQ(self.upkeep->counts().unhealthy, 0);
  EXPECT_FALSE(log.contains("this relay (" + self.entry() + ") is not among the peers found"));
}

TEST(DiscoveryTest, ALargeAnswerIsCutToTheFirstPeersAndAFewAddressesEach) {
  if (!Dnsmasq::installed())
    GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh installs it)";
  // With at most 64 peers kept, the loop makes 70 SRV targets and 70 addresses, so 6 of either are
  // left out.
  const std::size_t extra = 6;
  std::vector<std::string> records;
  List targets;
  List wide;
  for (std::size_t i = 0; i < peersAtMost + extra; ++i) {
    // Zero padding makes byte order follow the number, so t000.test is sure to be among those
    // kept.
    const auto name = fmt::format("t{:03}.test", i);
    records.push_back(fmt::format("--srv-host=_relay._tcp.many.test,{},7000", name));
    targets.push_back(name + ":7000");
    const auto address = fmt::format("127.0.2.{}", i + 1);
    records.push_back("--host-record=wide.test," + address);
    wide.push_back(address + ":9000");
  }
  // Six addresses for t000.test where 4 are kept, which leaves out 2. The other targets have none
  // and add nothing to that count.
  for (std::size_t i = 0; i < addressesPerPeerAtMost + 2; ++i)
    records.push_back(fmt::format("--host-record=t000.test,127.0.1.{}", i + 1));
  const auto dns = Dnsmasq::onFreePort(records);
  ASSERT_TRUE(dns);
  const auto entriesOf = [](const Discovered& found) {
    List entries;
    for (const auto& peer : found.peers) entries.push_back(peer.entry);
    return entries;
  };
  const auto firstOf = [](List all) {
    all = canonicalList(std::move(all));
    all.resize(peersAtMost);
    return all;
  };
  const DiscoveryOptions options{false, dns->servers()};

  auto [srv, srvError] = discoverPeers(parsePeers("many.test").first, "9000", options);
  ASSERT_FALSE(srvError) << srvError.message();
  EXPECT_EQ(entriesOf(srv), firstOf(targets));
  EXPECT_EQ(srv.peers.front().addresses.size(), addressesPerPeerAtMost);
  EXPECT_EQ(srv.peersLeftOut, extra);
  EXPECT_EQ(srv.addressesLeftOut, 2U);

  auto [named, namedError] = discoverPeers(parsePeers("wide.test").first, "9000", options);
  ASSERT_FALSE(namedError) << namedError.message();
  EXPECT_EQ(entriesOf(named), firstOf(wide));
  // Here each address is a peer of its own, so the limit on peers does the cutting.
  EXPECT_EQ(named.peersLeftOut, extra);

  LogCapture log;
  auto cluster = std::make_shared<Cluster>();
  ClusterUpkeep upkeep(cluster, optionsFor("many.test", "t000.test:7000", dns->servers()));
  upkeep.Start();
  // The text spells out 6, 64, 2 and 4, so a change to either limit or to extra must be made here
  // too.
  EXPECT_TRUE(log.waitFor(
      "[cluster] discovery answer cut: 6 peers left out (at most 64 kept), 2 addresses left out "
      "(at most 4 per peer)"));
  EXPECT_TRUE(log.waitFor("[cluster] peers found: " + listText(firstOf(targets))));
}

}  // namespace
}  // namespace relay::test
