// What a live upgrade of the real binary carries besides the connections:
// the address each connection was admitted under (a balancer's client's,
// from its PROXY header), a connection still sending that header, and the
// transfer budget's usage, exact to the byte however many upgrades run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log_lines.hpp"
#include "support/loopback_http.hpp"
#include "support/raw_client.hpp"
#include "support/sandbox.hpp"

namespace relay::cli::test {
namespace {

using namespace relay::test;
namespace fs = std::filesystem;

std::uint16_t portOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// The PIDs that took over, in order, as the old processes name them.
std::vector<pid_t> successorsIn(const std::string& log) {
  static const std::regex line("Upgrade: PID ([0-9]+) has taken over; exiting");
  std::vector<pid_t> pids;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1])));
  }
  return pids;
}

// "run" upgraded by SIGUSR2, its output shared by every process that takes
// over from it.
class UpgradingRelay {
 public:
  UpgradingRelay(Sandbox& box, std::vector<std::string> options)
      : addr_(freeAddr()), metricsPort_(freePort()) {
    std::vector<std::string> args{"run",
                                  "-a",
                                  addr_,
                                  "--pool",
                                  "none",
                                  "--public-addr",
                                  "198.51.100.7:4000",
                                  "--metrics",
                                  "127.0.0.1:" + std::to_string(metricsPort_)};
    args.insert(args.end(), options.begin(), options.end());
    proc_ = std::make_unique<Proc>(box.spawn(args));
    current_ = proc_->pid();
  }
  ~UpgradingRelay() {
    ::kill(current_, SIGTERM);
    waitChild(current_);
  }

  bool listening() { return proc_->waitForOutput(std::string(log_lines::listeningPrefix)); }
  std::uint16_t port() const { return portOf(addr_); }
  std::string output() const { return proc_->output(); }

  // One upgrade, over once the old process has exited.
  bool upgrade() {
    const std::size_t before = successorsIn(output()).size();
    ::kill(current_, SIGUSR2);
    if (!eventually([&] { return successorsIn(output()).size() > before; }, 20s)) return false;
    const auto status = waitChild(current_, 20s);
    current_ = successorsIn(output()).back();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // The value of a metric without labels, once the endpoint answers.
  std::optional<long long> metric(const std::string& name) const {
    const std::string text = "\n" + httpBody(httpGet(metricsPort_, "/metrics"));
    const auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoll(text.substr(at + name.size() + 2));
  }
  bool metricReaches(const std::string& name, long long value) const {
    return eventually([&] { return metric(name) >= value; });
  }

 private:
  std::string addr_;
  int metricsPort_;
  std::unique_ptr<Proc> proc_;
  pid_t current_ = -1;
};

// A connection from the balancer at 127.0.0.1, its PROXY header naming client.
std::unique_ptr<RawClient> viaBalancer(std::uint16_t port, const std::string& client) {
  auto connection = std::make_unique<RawClient>(port);
  connection->send("PROXY TCP4 " + client + " 127.0.0.1 40000 " + std::to_string(port) + "\r\n");
  return connection;
}

// Blocking, for as long as the relay holds the bytes back.
bool sendAll(RawClient& client, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string receiveAll(RawClient& client, std::size_t size) {
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(client.fd(), data.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// Bytes that arrive until the peer closes the connection.
std::size_t bytesUntilClosed(RawClient& client) {
  std::size_t total = 0;
  while (auto byte = client.readExactly(1)) total += byte->size();
  return total;
}

struct Pair {
  std::unique_ptr<RawClient> first;
  std::unique_ptr<RawClient> second;
};

// A pair in room; the second joins once the log shows the room made.
Pair pairUp(const std::function<std::unique_ptr<RawClient>()>& firstClient,
            const std::function<std::unique_ptr<RawClient>()>& secondClient,
            const std::string& room, UpgradingRelay& relay) {
  Pair pair{firstClient(), nullptr};
  pair.first->sendFrame("room:" + room);
  EXPECT_EQ(pair.first->readFrame(), "ok");
  EXPECT_TRUE(eventually(
      [&] { return relay.output().find(log_lines::createdRoom(room)) != std::string::npos; }));
  pair.second = secondClient();
  pair.second->sendFrame("room:" + room);
  EXPECT_EQ(pair.second->readFrame(), "ok");
  EXPECT_EQ(pair.second->readFrame(), "paired");
  EXPECT_EQ(pair.first->readFrame(), "paired");
  return pair;
}

// Behind a balancer, after an upgrade, each client keeps its own share of
// the per-address limits and budget, and a connection that was still
// sending its header when the upgrade began goes on.
TEST(UpgradeCarry, ABalancersClientsKeepTheirOwnLimitsAndBudget) {
  constexpr std::size_t perIpBudget = 100 * 1024;
  constexpr std::size_t spent = 60 * 1024;
  Sandbox box;
  UpgradingRelay relay(box, {"--proxy-protocol", "127.0.0.1", "--max-connections-per-ip", "2",
                             "--budget-per-ip", "100K/day"});
  ASSERT_TRUE(relay.listening()) << relay.output();
  const auto port = relay.port();
  const auto from = [port](std::string client) {
    return [port, client] { return viaBalancer(port, client); };
  };

  Pair pair = pairUp(from("127.0.0.2"), from("127.0.0.3"), "spending", relay);
  ASSERT_TRUE(pair.first->send(std::string(spent, 'a')));
  ASSERT_EQ(pair.second->readExactly(spent), std::string(spent, 'a'));
  auto waiting = viaBalancer(port, "127.0.0.2");  // its second connection: at the limit
  waiting->sendFrame("room:waits");
  ASSERT_EQ(waiting->readFrame(), "ok");
  RawClient unfinished(port);  // in the middle of its header
  ASSERT_TRUE(unfinished.send("PROXY TCP4 127.0.0.5 "));
  ASSERT_TRUE(relay.metricReaches("relay_connections_accepted_total", 4));

  ASSERT_TRUE(relay.upgrade()) << relay.output();

  // The third connection of 127.0.0.2 is one too many; 127.0.0.4 has none.
  EXPECT_EQ(viaBalancer(port, "127.0.0.2")->readFrame(),
            "error:too many connections from this address");
  auto other = viaBalancer(port, "127.0.0.4");
  other->sendFrame("room:other");
  EXPECT_EQ(other->readFrame(), "ok");
  // 127.0.0.2 may send what is left of its own budget, and no more.
  auto sending = std::async(std::launch::async, [&] { pair.first->send(std::string(spent, 'b')); });
  EXPECT_EQ(bytesUntilClosed(*pair.second), perIpBudget - spent);
  sending.wait();
  EXPECT_NE(relay.output().find("transfer budget spent (per_ip 127.0.0.2)"), std::string::npos)
      << relay.output();
  // The header finished after the upgrade names its client.
  ASSERT_TRUE(unfinished.send("127.0.0.1 40000 " + std::to_string(port) + "\r\n"));
  unfinished.sendFrame("room:late");
  EXPECT_EQ(unfinished.readFrame(), "ok");
  EXPECT_TRUE(eventually([&] {
    return relay.output().find(log_lines::createdRoom("127.0.0.5:40000", "late")) !=
           std::string::npos;
  })) << relay.output();
}

// Connections from a balancer count against --max-connections while their
// header has yet to arrive.
TEST(UpgradeCarry, ABalancersConnectionsCountBeforeTheirHeader) {
  Sandbox box;
  UpgradingRelay relay(box, {"--proxy-protocol", "127.0.0.1", "--max-connections", "2"});
  ASSERT_TRUE(relay.listening()) << relay.output();
  RawClient silentOne(relay.port());
  RawClient silentTwo(relay.port());
  ASSERT_TRUE(relay.metricReaches("relay_connections_accepted_total", 2));
  RawClient third(relay.port());
  EXPECT_EQ(third.readFrame(), "error:server busy");
}

// With the budget file out of reach (a full disk), every byte relayed before,
// between and after several upgrades is charged exactly once, and each
// direction's count in its done line is every byte it forwarded. The
// receiver reads nothing until the upgrades are over, so each catches the
// pair in the middle of writing a chunk.
TEST(UpgradeCarry, BudgetAndCountsStayExactAcrossUpgrades) {
  // More than the sockets on the way buffer while the receiver reads nothing.
  constexpr std::size_t streamed = 32 * 1024 * 1024;
  constexpr std::size_t left = 100 * 1024;
  Sandbox box;
  fs::create_directory(box.dir() / "relay-server.budget");  // no file can take its place
  UpgradingRelay relay(box, {"--budget", "32868K/day"});
  ASSERT_TRUE(relay.listening()) << relay.output();
  const auto direct = [&relay] { return std::make_unique<RawClient>(relay.port()); };

  Pair pair = pairUp(direct, direct, "stalled", relay);
  auto sending = std::async(std::launch::async,
                            [&] { return sendAll(*pair.first, std::string(streamed, 's')); });
  ASSERT_TRUE(relay.metricReaches("relay_bytes_relayed_total", 1));
  for (int upgrade = 0; upgrade < 3; ++upgrade) ASSERT_TRUE(relay.upgrade()) << relay.output();
  EXPECT_EQ(receiveAll(*pair.second, streamed), std::string(streamed, 's'));
  EXPECT_TRUE(sending.get());
  pair.first->close();
  EXPECT_TRUE(eventually([&] {
    return relay.output().find(log_lines::relayDone("stalled", streamed, 0)) != std::string::npos;
  })) << relay.output();

  Pair after = pairUp(direct, direct, "after", relay);
  auto more =
      std::async(std::launch::async, [&] { after.first->send(std::string(2 * left, 'm')); });
  EXPECT_EQ(bytesUntilClosed(*after.second), left);
  more.wait();
}

}  // namespace
}  // namespace relay::cli::test
