// Transfer budgets on the real binary over loopback: a pair ended at exactly
// the cap, room requests refused, /readyz, and the usage kept across a stop
// and a start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/log_lines.hpp"
#include "policy/budget_store.hpp"
#include "support/loopback_http.hpp"
#include "support/raw_client.hpp"
#include "support/sandbox.hpp"

namespace relay::cli::test {
namespace {

using namespace relay::test;

// 100 KiB, or 102400 bytes: the amount "100K" means to --budget below, since K counts 1024, and
// the number the log and metrics checks spell out.
constexpr std::size_t cap = 100 * 1024;

std::uint16_t portOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// The sandbox and both addresses outlive a single server process, so a second start() finds the
// budget file of the first and listens on the same ports.
struct BudgetedRelay {
  Sandbox box;
  std::string addr = freeAddr();
  std::string metricsAddr = freeAddr();

  Proc start() {
    Proc proc = box.spawn({"run", "-a", addr, "--public-addr", "198.51.100.7:1", "--pool", "none",
                           "--metrics", metricsAddr, "--budget", "100K/day"});
    // Waiting here lets callers connect as soon as start() returns. A missing line fails the test
    // but does not end it: the process is handed back either way.
    EXPECT_TRUE(proc.waitForOutput(log_lines::listening(addr))) << proc.output();
    return proc;
  }
  std::uint16_t port() const { return portOf(addr); }
  std::string get(const std::string& path) const { return httpGet(portOf(metricsAddr), path); }
  // Makes its request on a connection of its own. If no frame comes, the result is "(closed)", so
  // a failed comparison prints something readable.
  std::string roomReply(const std::string& room) const {
    RawClient client(port());
    client.sendFrame("room:" + room);
    return client.readFrame().value_or("(closed)");
  }
};

TEST(BudgetBinary, PairEndsAtTheCapThenRoomsAreRefusedAcrossARestart) {
  BudgetedRelay relay;
  {
    Proc proc = relay.start();
    EXPECT_EQ(httpBody(relay.get("/readyz")), "ready\n");
    RawClient first(relay.port());
    first.sendFrame("room:big");
    EXPECT_EQ(first.readFrame(), "ok");
    // The second client joins only after the creation is logged, which fixes the roles: first is
    // c1, the sending side of the "c1->c2" line below.
    EXPECT_TRUE(proc.waitForOutput(log_lines::createdRoom("big")));
    RawClient second(relay.port());
    second.sendFrame("room:big");
    EXPECT_EQ(second.readFrame(), "ok");
    EXPECT_EQ(second.readFrame(), "paired");
    EXPECT_EQ(first.readFrame(), "paired");
    // Sends 307200 bytes, three times the cap, from another thread: a blocking send on this one
    // could fill the socket buffers before the reads below begin.
    auto sending = std::async(std::launch::async, [&] { first.send(std::string(3 * cap, 'b')); });
    // Together with the close expected next, this pins the edge: 102400 bytes arrive, then the
    // connection ends without a byte more.
    EXPECT_EQ(second.readExactly(cap), std::string(cap, 'b'));
    EXPECT_TRUE(second.closedByPeer());
    sending.wait();
    EXPECT_TRUE(proc.waitForOutput("[room big] c1->c2 transfer budget spent (total)"));
    // One count for each direction: second sends no payload, hence the 0.
    EXPECT_TRUE(proc.waitForOutput(log_lines::relayDone("big", 102400, 0)));

    const std::string metrics = httpBody(relay.get("/metrics"));
    for (const char* line :
         {"relay_pairs_ended_total{reason=\"budget\"} 1", "relay_bytes_relayed_total 102400",
          "relay_budget_remaining_bytes{scope=\"total\"} 0",
          "relay_budget_limit_bytes{scope=\"total\"} 102400"}) {
      // The newlines around the text demand a whole line, so 1024000 would not pass for 102400.
      EXPECT_NE(metrics.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
    // Kept whole because the 503 stands in the status line, outside the body.
    const std::string readyz = relay.get("/readyz");
    EXPECT_NE(readyz.find(" 503 "), std::string::npos) << readyz;
    EXPECT_EQ(httpBody(readyz), "budget\n");
    // A room name not used before shows that the refusal comes from the total budget, not from
    // what happened in "big".
    EXPECT_EQ(relay.roomReply("later"), "error:transfer budget spent");
    EXPECT_TRUE(proc.waitForOutput(
        "[budget] refused 1 room requests from 127.0.0.1: transfer budget spent (total)"));

    proc.signal(SIGTERM);
    // The exit is awaited before the file is read, so usage written as late as shutdown is in it.
    EXPECT_EQ(proc.exitCode(), 0);
  }
  const std::string file = readText(relay.box.dir() / "relay-server.budget");
  EXPECT_NE(file.find("\"used\":102400"), std::string::npos) << file;

  // Had the usage been lost with the first process, "next" would be answered "ok" here.
  Proc again = relay.start();
  EXPECT_EQ(relay.roomReply("next"), "error:transfer budget spent");
  EXPECT_EQ(httpBody(relay.get("/readyz")), "budget\n");
  again.signal(SIGTERM);
  EXPECT_EQ(again.exitCode(), 0);
}

// A run without --budget writes back the total usage of the day it found:
// turning the total budget off and on again does not make spent bytes
// available again.
TEST(BudgetBinary, UsageOfABudgetNotGivenStaysInTheFile) {
  Sandbox box;
  const std::string addr = freeAddr();
  const auto file = box.dir() / "relay-server.budget";
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  BudgetUsage spent;
  spent.totalPeriod = BudgetUsage::Period{BudgetPeriod::day, today};
  // 10485760 bytes, exactly what "10M/day" allows in the last run, which therefore starts with
  // nothing left.
  spent.total = 10 * 1024 * 1024;
  ASSERT_FALSE(writeBudgetFile(file.string(), spent));

  const auto runWith = [&](const std::vector<std::string>& budget) {
    std::vector<std::string> args{"run", "-a", addr, "--public-addr", "198.51.100.7:1"};
    args.insert(args.end(), budget.begin(), budget.end());
    Proc proc = box.spawn(args);
    EXPECT_TRUE(proc.waitForOutput(log_lines::listening(addr))) << proc.output();
    return proc;
  };
  {
    Proc perIpOnly = runWith({"--budget-per-ip", "1M/day"});
    perIpOnly.signal(SIGTERM);
    EXPECT_EQ(perIpOnly.exitCode(), 0);
  }
  const auto [kept, error] = parseBudgetFile(readText(file));
  ASSERT_FALSE(error) << readText(file);
  EXPECT_EQ(kept.totalPeriod, spent.totalPeriod) << readText(file);
  EXPECT_EQ(kept.total, spent.total) << readText(file);
  // The test's own file set no per-source period, so finding one shows that the server rewrote the
  // file and did not merely leave it alone.
  EXPECT_TRUE(kept.perSourcePeriod) << readText(file);

  Proc total = runWith({"--budget", "10M/day"});
  RawClient client(portOf(addr));
  client.sendFrame("room:again");
  EXPECT_EQ(client.readFrame(), "error:transfer budget spent");
  total.signal(SIGTERM);
  EXPECT_EQ(total.exitCode(), 0);
}

TEST(BudgetBinary, MalformedValuesAreRefusedBeforeStart) {
  Sandbox box;
  // In turn: no period, an unknown period, zero, a negative number, an overflow and an unknown
  // unit. 16777216T is 2^24 times 2^40, or 2^64, one more than an unsigned 64-bit count can hold.
  for (const char* value : {"10", "10/week", "0/day", "-1/day", "16777216T/month", "1x/day"}) {
    for (const char* option : {"--budget", "--budget-per-ip"}) {
      const auto result = box.run({"start", "-a", freeAddr(), option, value});
      EXPECT_EQ(result.status, 2) << option << " " << value;
      EXPECT_NE(result.out.find(std::string("relay-server: invalid value \"") + value + "\" for " +
                                option + ": expected BYTES/day or BYTES/month"),
                std::string::npos)
          << result.out;
    }
  }
  // A value that slipped through would have let "start" leave a daemon behind.
  EXPECT_EQ(box.daemonPid(), 0);
}

}  // namespace
}  // namespace relay::cli::test
