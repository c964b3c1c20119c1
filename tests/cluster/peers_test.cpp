// The pure parts of cluster upkeep: the --peers value, entry spelling, the
// order of the healthy list and what probes make of a relay; and how many
// probes run at once.
#include "cluster/peers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "cluster/health.hpp"
#include "common/text.hpp"
#include "support/descriptors.hpp"
#include "support/raw_client.hpp"

namespace relay::test {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

// A value with no comma or port is kept as a name exactly as given, final dot included. List
// entries are brought to one spelling, so equal peers compare equal: "Relay-A.Test.:080" loses its
// capitals, the host's final dot and the port's leading zero, giving "relay-a.test:80". IPv6
// addresses are shortened, then the list is sorted and repeats are dropped.
TEST(PeersTest, ValueIsADnsNameOrAListOfEntriesInOneSpelling) {
  struct Case {
    std::string value;
    std::string name;
    List entries;
  };
  for (const auto& c : {
           Case{"relays.example.com", "relays.example.com", {}},
           Case{"relays", "relays", {}},
           Case{"relays.test.", "relays.test.", {}},
           Case{"127.0.0.3:7000,127.0.0.2:7000", "", {"127.0.0.2:7000", "127.0.0.3:7000"}},
           Case{" b.test:1 , a.test:2", "", {"a.test:2", "b.test:1"}},
           Case{"Relay-A.Test.:080", "", {"relay-a.test:80"}},
           Case{"[0:0::1]:7000,[2001:DB8::5]:1", "", {"[2001:db8::5]:1", "[::1]:7000"}},
           Case{"a.test:1,a.test:1", "", {"a.test:1"}},
           Case{"relay:65535", "", {"relay:65535"}},
       }) {
    auto [source, error] = parsePeers(c.value);
    EXPECT_FALSE(error) << c.value << ": " << (error ? error.message() : "");
    EXPECT_EQ(source.name, c.name) << c.value;
    EXPECT_EQ(source.entries, c.entries) << c.value;
  }
}

// The reason quotes the part that failed: the port, the host, or the whole entry when it cannot be
// split. An IPv6 address needs its brackets, since "::1:7000" does not tell where the port begins,
// and brackets around a name are refused.
TEST(PeersTest, MalformedValuesAreRefusedWithTheReason) {
  struct Case {
    std::string value;
    std::string error;
  };
  for (const auto& c : {
           Case{"", "not a DNS name or a list of host:port"},
           Case{"bad name", "not a DNS name or a list of host:port"},
           Case{"a..b", "not a DNS name or a list of host:port"},
           Case{"a.test:1,,b.test:2", "empty entry in the list"},
           Case{"a.test:1,", "empty entry in the list"},
           Case{"a.test:0", "bad port \"0\""},
           Case{"a.test:65536", "bad port \"65536\""},
           Case{"a.test:http", "bad port \"http\""},
           Case{"a.test:", "bad port \"\""},
           Case{":7000", "bad host \"\""},
           Case{"::1:7000", "\"::1:7000\" is not host:port"},
           Case{"[relay]:7000", "\"[relay]:7000\" is not host:port"},
           Case{"bad\x01host:1", "bad host \"bad\x01host\""},
       }) {
    auto [source, error] = parsePeers(c.value);
    // The "(none)" stands in for a missing error, so a value wrongly accepted fails the comparison
    // instead of reading a message that is not there.
    EXPECT_EQ(error ? error.message() : "(none)", c.error) << c.value;
  }
}

TEST(PeersTest, HealthyListIsSortedByBytesWithEachEntryOnce) {
  // Capitals sort before small letters and are kept: 'B' is 0x42, 'a' is 0x61. Lowering the case
  // is left to parsePeers.
  EXPECT_EQ(canonicalList({"b.test:1", "a.test:2", "B.test:1", "a.test:2"}),
            (List{"B.test:1", "a.test:2", "b.test:1"}));
  // Addresses are compared as text, not as numbers, so "10." comes before "9.", and '[' (0x5b)
  // comes after the digits.
  EXPECT_EQ(canonicalList({"9.0.0.1:80", "10.0.0.1:80", "[::1]:80"}),
            (List{"10.0.0.1:80", "9.0.0.1:80", "[::1]:80"}));
  EXPECT_EQ(listText({"a:1", "b:2"}), "[a:1 b:2]");
  EXPECT_EQ(listText({}), "[]");
}

// A success clears the count of failures: "+-+-" has two failures but not in a row, so it stays
// healthy. A single failure changes no state, which leaves a relay never reached unknown after
// "-".
TEST(HealthTest, OneSuccessMakesHealthyTwoFailuresInARowUnhealthy) {
  struct Case {
    std::string outcomes;  // '+' reached, '-' failed
    PeerState state;
  };
  for (const auto& c : {
           Case{"", PeerState::unknown},
           Case{"-", PeerState::unknown},
           Case{"--", PeerState::unhealthy},
           Case{"+", PeerState::healthy},
           Case{"+-", PeerState::healthy},
           Case{"+--", PeerState::unhealthy},
           Case{"+-+-", PeerState::healthy},
           Case{"---+", PeerState::healthy},
           Case{"+--+", PeerState::healthy},
       }) {
    PeerHealth health;
    for (const char outcome : c.outcomes) health = afterProbe(health, outcome == '+');
    EXPECT_EQ(health.state, c.state) << c.outcomes;
  }
}

TEST(HealthTest, ProbesRunAFewAtATime) {
  // A listener whose accept queue is full drops further connection requests,
  // so every probe of it holds its socket until its limit, or a stop. With a
  // limit far away, the count of sockets settles at the probes under way and
  // stays there: read once it has settled, no probe can start or end in between.
  asio::io_context io;
  tcp::acceptor full(io, tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  const std::vector<std::vector<tcp::endpoint>> targets(4 * probesAtOnce, {full.local_endpoint()});

  const int before = connectionDescriptorCount();
  const auto underWay = [before] { return connectionDescriptorCount() - before; };
  std::stop_source stop;
  std::vector<Error> results;
  std::thread probing([&] { results = probeAll(targets, 1h, stop.get_token()); });
  EXPECT_TRUE(eventually([&] { return underWay() >= static_cast<int>(probesAtOnce); }, 60s));
  EXPECT_EQ(underWay(), static_cast<int>(probesAtOnce));
  stop.request_stop();
  probing.join();
  EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](const Error& e) { return !!e; }));
  EXPECT_EQ(underWay(), 0);
}

}  // namespace
}  // namespace relay::test
