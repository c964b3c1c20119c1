// Cluster mode of the real binary: three relays on 127.0.0.2, .3 and .4 (one
// port), each told of all three, answer every key alike by CRC-32 over the
// sorted list, drop a relay that stops and take it back when it returns.
// Peers come from a comma list, from a DNS name in a hosts file, and from SRV
// records of a dnsmasq; the last two run in a private mount and network
// namespace with their own /etc/hosts and /etc/resolv.conf.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/dnsmasq.hpp"
#include "support/files.hpp"
#include "support/private_network.hpp"
#include "support/sandbox.hpp"

namespace relay::cli::test {
namespace {

using namespace relay::test;

namespace fs = std::filesystem;
using List = std::vector<std::string>;

const std::array<std::string, 3> memberHosts{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
const List sampleKeys{"", "abc", "room1", "chat-42", "team/7", "x"};

// One frame out, one frame back: the relay's answer to "assign:" + key, or
// empty when there is none.
std::string ask(const std::string& host, int port, const std::string& key) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string payload = "assign:" + key;
    const std::uint32_t size = htonl(static_cast<std::uint32_t>(payload.size()));
    std::string frame(reinterpret_cast<const char*>(&size), 4);
    frame += payload;
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(frame.size())) {
      char buffer[4200];
      std::size_t have = 0;
      ssize_t n = 0;
      while ((n = ::recv(fd, buffer + have, sizeof buffer - have, 0)) > 0)
        have += static_cast<std::size_t>(n);
      if (have >= 4) reply.assign(buffer + 4, have - 4);
    }
  }
  ::close(fd);
  return reply;
}

std::string expectedChoice(const List& sorted, const std::string& key) {
  const auto crc = ::crc32_z(0L, reinterpret_cast<const Bytef*>(key.data()), key.size());
  return "assigned:" + sorted[crc % sorted.size()];
}

// A port free on all three addresses a moment ago.
int freeClusterPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = freePort();
    bool free = true;
    for (const auto& host : memberHosts) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
      free = free && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
    }
    if (free) return port;
  }
  throw std::runtime_error("no port free on 127.0.0.2-4");
}

// Moves this test process (and the processes it starts) into a mount and a
// network namespace of its own, with only a loopback interface, and puts
// hosts and resolv over /etc/hosts and /etc/resolv.conf there. The reason
// when that is not permitted.
std::optional<std::string> enterPrivateNetwork(const std::string& hosts,
                                               const std::string& resolv) {
  if (auto why = enterLoopbackOnlyNetwork()) return why;
  // Mounts made here must stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make mounts private: ") + std::strerror(errno);
  }
  const fs::path dir = fs::temp_directory_path() / ("cluster-etc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  writeText(dir / "hosts", hosts);
  writeText(dir / "resolv.conf", resolv);
  for (const auto& [file, target] :
       {std::pair{"hosts", "/etc/hosts"}, {"resolv.conf", "/etc/resolv.conf"}}) {
    if (::mount((dir / file).c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind ") + target + ": " + std::strerror(errno);
    }
  }
  return std::nullopt;
}

class ClusterTest : public ::testing::Test {
 protected:
  // Starts relay i: listening on its own address, announcing publicAddrs[i].
  void start(std::size_t i) {
    auto& relay = relays_[i];
    if (!relay.box) relay.box = std::make_unique<Sandbox>();
    relay.proc.reset();
    relay.proc.emplace(relay.box->spawn({"run", "-a", memberHosts[i] + ":" + std::to_string(port_),
                                         "--public-addr", publicAddrs_[i], "--peers", peers_}));
    ASSERT_TRUE(relay.proc->waitForOutput("listening on")) << relay.proc->output();
  }

  void stop(std::size_t i) {
    relays_[i].proc->signal(SIGTERM);
    EXPECT_EQ(relays_[i].proc->exitCode(), 0);
  }

  // Waits until every relay named in running answers every key from the
  // sorted list of publicAddrs_ chosen by members.
  bool agree(const std::vector<std::size_t>& running, const std::vector<std::size_t>& members,
             std::chrono::seconds limit) {
    List sorted;
    for (const auto m : members) sorted.push_back(publicAddrs_[m]);
    std::sort(sorted.begin(), sorted.end());
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string lastMismatch;
    while (std::chrono::steady_clock::now() < end) {
      lastMismatch.clear();
      for (const auto r : running) {
        for (const auto& key : sampleKeys) {
          const auto answer = ask(memberHosts[r], port_, key);
          if (answer != expectedChoice(sorted, key)) {
            lastMismatch = memberHosts[r] + " gave \"" + answer + "\" for \"" + key + "\"";
          }
        }
      }
      if (lastMismatch.empty()) return true;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "no agreement on " << sorted.size() << " relays: " << lastMismatch;
    return false;
  }

  // The whole story: all agree, one stops and is dropped, returns and is back.
  void runCluster() {
    for (std::size_t i = 0; i < 3; ++i) start(i);
    ASSERT_TRUE(agree({0, 1, 2}, {0, 1, 2}, 25s));
    stop(2);
    ASSERT_TRUE(agree({0, 1}, {0, 1}, 30s));
    start(2);
    ASSERT_TRUE(agree({0, 1, 2}, {0, 1, 2}, 25s));
    for (std::size_t i = 0; i < 2; ++i) {
      const auto out = relays_[i].proc->output();
      EXPECT_NE(out.find("[cluster] peer " + publicAddrs_[2] + " is unhealthy"), std::string::npos)
          << out;
      // Probes send nothing, so they leave no line on the relays they reach.
      EXPECT_EQ(out.find("read room frame"), std::string::npos) << out;
    }
  }

  struct Relay {
    std::unique_ptr<Sandbox> box;
    std::optional<Proc> proc;
  };
  std::array<Relay, 3> relays_;
  int port_ = 0;
  std::string peers_;
  std::array<std::string, 3> publicAddrs_;
};

TEST_F(ClusterTest, PeersFromACommaList) {
  port_ = freeClusterPort();
  const auto p = std::to_string(port_);
  for (std::size_t i = 0; i < 3; ++i) publicAddrs_[i] = memberHosts[i] + ":" + p;
  peers_ = publicAddrs_[2] + "," + publicAddrs_[0] + "," + publicAddrs_[1];
  runCluster();
  EXPECT_NE(relays_[0].proc->output().find("[cluster] this relay is 127.0.0.2:" + p +
                                           "; peers from the list [127.0.0.2:" + p),
            std::string::npos);
}

TEST_F(ClusterTest, PeersFromANameInTheHostsFile) {
  // Nothing serves DNS in the private namespace, so the SRV lookup fails at
  // once and the name's addresses come from the hosts file.
  if (auto why = enterPrivateNetwork("127.0.0.1 localhost\n127.0.0.2 relays.test\n127.0.0.3 "
                                     "relays.test\n127.0.0.4 relays.test\n",
                                     "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")) {
    GTEST_SKIP() << "no private mount and network namespace: " << *why;
  }
  port_ = freeClusterPort();
  for (std::size_t i = 0; i < 3; ++i)
    publicAddrs_[i] = memberHosts[i] + ":" + std::to_string(port_);
  peers_ = "relays.test";
  runCluster();
}

TEST_F(ClusterTest, PeersFromSrvRecords) {
  if (!Dnsmasq::installed())
    GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh installs it)";
  if (auto why = enterPrivateNetwork("127.0.0.1 localhost\n",
                                     "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n")) {
    GTEST_SKIP() << "no private mount and network namespace: " << *why;
  }
  port_ = freeClusterPort();
  const auto p = std::to_string(port_);
  std::vector<std::string> records;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name = std::string("relay-") + static_cast<char>('a' + i) + ".test";
    publicAddrs_[i] = name + ":" + p;
    records.push_back("--srv-host=_relay._tcp.relays.test," + name + "," + p);
    records.push_back("--host-record=" + name + "," + memberHosts[i]);
  }
  // Port 53: resolv.conf names no other. Root of the namespace may bind it.
  records.push_back("--user=root");
  Dnsmasq dns("127.0.0.1", 53, records);
  ASSERT_TRUE(dns.ready());
  peers_ = "relays.test";
  runCluster();
  EXPECT_NE(relays_[0].proc->output().find("[cluster] peers found: [relay-a.test:" + p +
                                           " relay-b.test:" + p + " relay-c.test:" + p + "]"),
            std::string::npos)
      << relays_[0].proc->output();
}

TEST(ClusterModeTest, RefusedWithoutAPublicAddressOfTheFormHostPort) {
  Sandbox box;
  const auto addr = freeAddr();
  auto result = box.run({"run", "-a", addr, "--public-addr", "203.0.113.9", "--peers", addr});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("[cluster] cluster mode needs a public address of the form host:port: "
                            "\"203.0.113.9\" is not host:port"),
            std::string::npos)
      << result.out;

  // Detection cannot reach anything from a private network namespace.
  if (auto why = enterPrivateNetwork("127.0.0.1 localhost\n", "nameserver 127.0.0.1\n")) {
    GTEST_SKIP() << "no private mount and network namespace: " << *why;
  }
  result = box.run({"run", "-a", addr, "--peers", addr});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("[cluster] cluster mode needs this relay's public address: give "
                            "--public-addr host:port"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace relay::cli::test
