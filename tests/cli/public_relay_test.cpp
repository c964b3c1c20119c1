// The options of a public relay on the real binary over loopback: metrics
// and health, admission limits, and the drain on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/log_lines.hpp"
#include "settings.hpp"
#include "support/loopback_http.hpp"
#include "support/raw_client.hpp"
#include "support/sandbox.hpp"

namespace relay::cli::test {
namespace {

using namespace relay::test;
namespace fs = std::filesystem;
using relay::test::eventually;
using relay::test::httpBody;
using relay::test::httpGet;
using relay::test::RawClient;

// Drives a running relay from outside, through raw clients, signals, its metrics page and its log.
// Most tests build a Relay, which starts the process and waits until it listens, then bring
// clients into rooms with roomClient, waitingClient or pairUp. Since the relay works on its own
// time, the tests wait for a log line or metric before a step that depends on it, such as a signal
// that must find a pair active. Exact log and metric texts are therefore part of what is tested.
std::uint16_t portOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// The order of the members matters: proc is started from arguments(), which reads addr and
// metricsAddr, so those must be initialized first. On destruction proc goes before the box it runs
// in.
struct Relay {
  Sandbox box;
  std::string addr = freeAddr();
  std::string metricsAddr = freeAddr();
  Proc proc;

  explicit Relay(const std::vector<std::string>& extra = {}) : proc(box.spawn(arguments(extra))) {
    // EXPECT and not ASSERT, because ASSERT returns from the function on failure, which a
    // constructor does not allow.
    EXPECT_TRUE(proc.waitForOutput(log_lines::listening(addr))) << proc.output();
  }
  std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {
        "run",    "-a",   addr,        "--public-addr", "198.51.100.7:1",
        "--pool", "none", "--metrics", metricsAddr};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::uint16_t port() const { return portOf(addr); }
  std::string get(const std::string& path) const { return httpGet(portOf(metricsAddr), path); }
  std::string metrics() const { return httpBody(get("/metrics")); }
  // Waits until the relay counts the pairs as forwarding.
  bool forwarding(int pairs) const {
    // The newlines on both sides make it a whole-line match, so 1 pair is not found in a count of
    // 10.
    const std::string line = "\nrelay_pairs_active " + std::to_string(pairs) + "\n";
    return eventually([&] { return metrics().find(line) != std::string::npos; }, 5s);
  }
};

// A client that sent its room request and got "ok".
std::unique_ptr<RawClient> roomClient(std::uint16_t port, const std::string& room) {
  auto client = std::make_unique<RawClient>(port);
  EXPECT_TRUE(client->sendFrame("room:" + room));
  EXPECT_EQ(client->readFrame(), "ok");
  return client;
}

// first is the client that waited in the room and second the one that joined it. The counts in the
// relay's done line are seen from first.
struct Paired {
  std::unique_ptr<RawClient> first;
  std::unique_ptr<RawClient> second;
};

// A first client that waits in its room, as the relay's log shows.
std::unique_ptr<RawClient> waitingClient(Proc& relay, const std::string& addr,
                                         const std::string& room) {
  auto client = roomClient(portOf(addr), room);
  // The client's "ok" alone is not taken as proof that the room is there. A joiner sent too early
  // could otherwise become the one that waits.
  EXPECT_TRUE(relay.waitForOutput(log_lines::createdRoom(room)));
  return client;
}

Paired pairUp(Proc& relay, const std::string& addr, const std::string& room) {
  const auto port = portOf(addr);
  Paired pair;
  // The first client must be waiting before the second connects, or the two roles could be swapped
  // and the byte counts with them.
  pair.first = waitingClient(relay, addr, room);
  pair.second = roomClient(port, room);
  EXPECT_EQ(pair.second->readFrame(), "paired");
  EXPECT_EQ(pair.first->readFrame(), "paired");
  return pair;
}

// Returns the wanted lines that text lacks, in their given order; empty means all were found. The
// very first line of text never matches, as no newline stands before it.
std::vector<std::string> missingLines(const std::string& text,
                                      const std::vector<std::string>& want) {
  std::vector<std::string> missing;
  for (const auto& line : want) {
    if (text.find("\n" + line + "\n") == std::string::npos) missing.push_back(line);
  }
  return missing;
}

// Every thread of the process has stopped (a stop signal takes effect on
// each thread as it next runs, not when kill returns).
bool allThreadsStopped(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    const std::string stat = readText(task.path() / "stat");
    // The state letter follows the thread's name in parentheses: in "12 (relay) T 1" the match is
    // at the closing parenthesis and the letter two places on. An unreadable or empty file gives
    // false, so the caller simply tries again.
    const auto state = stat.find(") ");
    if (state == std::string::npos || (stat[state + 2] != 'T' && stat[state + 2] != 't')) {
      return false;
    }
  }
  return true;
}

// A joiner gone before the relay answers it leaves the first client in its
// room, to be paired with the next joiner. The relay is stopped while that
// joiner connects, asks and resets, so that the reset is there before the
// relay reads the request.
TEST(Joining, AJoinerGoneBeforeItsAnswerLeavesTheFirstClientWaiting) {
  Relay relay;
  auto first = waitingClient(relay.proc, relay.addr, "stay");
  relay.proc.signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return allThreadsStopped(relay.proc.pid()); }, 60s));
  {
    // The kernel completes the connection and keeps the request while the relay is stopped, so
    // connecting and sending work here without it.
    RawClient gone(relay.port());
    EXPECT_TRUE(gone.sendFrame("room:stay"));
    gone.reset();
  }
  relay.proc.signal(SIGCONT);
  // The failed answer to the lost joiner must be logged before the next client asks, so that the
  // next one is the only joiner left.
  EXPECT_TRUE(relay.proc.waitForOutput("write ok: "));
  auto second = roomClient(relay.port(), "stay");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(first->readFrame(), "paired");
  EXPECT_TRUE(second->send("both"));
  EXPECT_EQ(first->readExactly(4), "both");
  EXPECT_TRUE(relay.proc.waitForOutput(log_lines::paired("stay")));
  // The loss has to be noticed at the "ok", before pairing. A line about writing "paired" would
  // mean that the lost joiner had been taken as a partner.
  EXPECT_EQ(relay.proc.output().find("[room stay] write paired"), std::string::npos)
      << relay.proc.output();
}

TEST(Metrics, CountAKnownMixOfClientsExactlyAndPassPromtool) {
  Relay relay;
  EXPECT_EQ(httpBody(relay.get("/healthz")), "ok");
  EXPECT_NE(relay.get("/nothing").find("404 Not Found"), std::string::npos);

  auto ended = pairUp(relay.proc, relay.addr, "a");
  auto active = pairUp(relay.proc, relay.addr, "b");
  // Each pair relays 100 + 50 bytes, so the two make the 300 expected below. Reading them all here
  // means that the bytes were passed on before a pair is closed.
  for (auto* pair : {&ended, &active}) {
    ASSERT_TRUE(pair->first->send(std::string(100, 'x')));
    ASSERT_TRUE(pair->second->send(std::string(50, 'y')));
    ASSERT_TRUE(pair->second->readExactly(100));
    ASSERT_TRUE(pair->first->readExactly(50));
  }
  ended.first->close();
  EXPECT_TRUE(ended.second->closedByPeer());
  auto waiting = waitingClient(relay.proc, relay.addr, "c");
  {
    RawClient invalid(relay.port());
    invalid.sendFrame("hello");
    EXPECT_EQ(invalid.readFrame(), "error:invalid message");
    RawClient empty(relay.port());
    empty.sendFrame("room:");
    EXPECT_EQ(empty.readFrame(), "error:empty room name");
    RawClient assign(relay.port());
    assign.sendFrame("assign:key");
    EXPECT_EQ(assign.readFrame(), "error:assign not supported");
    // Connects and leaves without sending a frame, which is the one "eof" below. All four clients
    // of this block close at its end.
    RawClient gone(relay.port());
  }

  // Two pairs, one waiting client and the four short ones make 9 accepted. Still open are pair "b"
  // and the client in "c", so 3. The 6 "ok" handshakes are the five room requests and the assign
  // request, which is understood first and then counted as not supported.
  const std::vector<std::string> want = {
      "relay_connections_accepted_total 9",
      "relay_connections_open 3",
      "relay_handshakes_total{outcome=\"ok\"} 6",
      "relay_handshakes_total{outcome=\"eof\"} 1",
      "relay_handshakes_total{outcome=\"read_error\"} 0",
      "relay_handshakes_total{outcome=\"invalid_message\"} 1",
      "relay_handshakes_total{outcome=\"empty_room_name\"} 1",
      "relay_rooms_waiting 1",
      "relay_pairs_active 1",
      "relay_pairs_total 2",
      "relay_pairs_ended_total{reason=\"closed\"} 1",
      "relay_pairs_ended_total{reason=\"error\"} 0",
      "relay_pairs_ended_total{reason=\"drain\"} 0",
      "relay_bytes_relayed_total 300",
      "relay_assign_requests_total{outcome=\"not_supported\"} 1",
      "relay_admission_refused_total{limit=\"connections\"} 0",
      "relay_accept_errors_total 0",
      std::string("relay_build_info{version=\"") + settings::Version + "\"} 1",
  };
  // Kept outside the lambda so that the last page fetched serves the failure message, the checks
  // on process metrics and promtool.
  std::string text;
  EXPECT_TRUE(eventually(
      [&] {
        text = relay.metrics();
        return missingLines(text, want).empty();
      },
      5s))
      << ::testing::PrintToString(missingLines(text, want)) << text;
  // These values differ from run to run, so only the presence of each name is checked.
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_cpu_seconds_total", "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }

  const fs::path file = relay.box.dir() / "metrics.txt";
  writeText(file, text);
  // promtool reads the page from standard input. Both its output streams go to a file, which is
  // shown if the check fails.
  const std::string check = "promtool check metrics < " + file.string() + " > " +
                            (relay.box.dir() / "promtool.txt").string() + " 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << readText(relay.box.dir() / "promtool.txt");
}

TEST(Admission, LimitOptionsReachTheServer) {
  // One option is given as two arguments and the other with "=", so both spellings are covered.
  Relay relay({"--max-connections", "2", "--max-rooms-per-ip=1"});
  auto waiting = roomClient(relay.port(), "mine");
  RawClient second(relay.port());
  second.sendFrame("room:another");
  EXPECT_EQ(second.readFrame(), "error:too many rooms from this address");
  EXPECT_TRUE(second.closedByPeer());
  // Sends nothing, since an accepted connection takes a place even before its request. Together
  // with waiting it fills the limit of 2, and the next client is refused.
  RawClient held(relay.port());
  EXPECT_TRUE(eventually([&] {
    return relay.metrics().find("\nrelay_connections_open 2\n") != std::string::npos;
  })) << relay.metrics()
      << relay.proc.output();
  RawClient busy(relay.port());
  EXPECT_EQ(busy.readFrame(), "error:server busy");
  EXPECT_TRUE(relay.proc.waitForOutput(
      "[admission] refused 1 connections from 127.0.0.1: too many rooms from this address"));
  EXPECT_TRUE(
      relay.proc.waitForOutput("[admission] refused 1 connections from 127.0.0.1: server busy"));
}

TEST(Admission, ConnectionLimitBeyondTheDescriptorLimitIsRefusedBeforeStart) {
  Sandbox box;
  // The number itself parses, so the refusal must come from comparing it with the process's
  // open-file limit. The figure after "at most" depends on the machine and is left out of the
  // match.
  const auto result = box.run({"run", "-a", freeAddr(), "--max-connections", "999999999999"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.out.find("relay-server: invalid value \"999999999999\" for --max-connections: "
                            "at most "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("open-file limit"), std::string::npos);
  EXPECT_FALSE(fs::exists(box.stateFile()));
}

TEST(Drain, PairKeepsStreamingNewClientsAreRefusedAndTheRelayExitsWhenItEnds) {
  Relay relay({"--drain", "60"});
  auto pair = pairUp(relay.proc, relay.addr, "stream");
  auto waiting = waitingClient(relay.proc, relay.addr, "alone");
  // The pair must count as active before the signal, because the drain message names the number of
  // pairs.
  ASSERT_TRUE(relay.forwarding(1));

  relay.proc.signal(SIGTERM);
  ASSERT_TRUE(
      relay.proc.waitForOutput("Received signal terminated, draining 1 pairs for up to 60 s..."));
  // A client without a partner has nothing to finish, so it is closed at the start of the drain
  // and not after 60 s.
  EXPECT_TRUE(waiting->closedByPeer());
  EXPECT_THROW(RawClient{relay.port()}, std::runtime_error);  // the listener is closed
  // The metrics port still answers after the room listener has closed, and reports 503 so that a
  // health check can see the relay is leaving.
  const auto health = relay.get("/healthz");
  EXPECT_NE(health.find(" 503 "), std::string::npos);
  EXPECT_EQ(httpBody(health), "draining");

  const auto oneWay = std::string(1 << 20, 'a') + "end";
  // Sent from another thread because send can block once the socket buffers are full, while this
  // thread does the reading that empties them.
  auto sending = std::async(std::launch::async, [&] { return pair.first->send(oneWay); });
  EXPECT_EQ(pair.second->readExactly(oneWay.size()), oneWay);
  EXPECT_TRUE(sending.get());
  EXPECT_TRUE(pair.second->send("reply"));
  EXPECT_EQ(pair.first->readExactly(5), "reply");

  // Ending the only pair ends the drain early, so the relay exits without using up its 60 s.
  pair.first->close();
  EXPECT_TRUE(pair.second->closedByPeer());
  EXPECT_EQ(relay.proc.exitCode(), 0);
  // The first client sent 1048576 + 3 bytes and got 5 back, in that order in the done line.
  EXPECT_NE(relay.proc.output().find(log_lines::relayDone("stream", oneWay.size(), 5)),
            std::string::npos);
  EXPECT_FALSE(fs::exists(relay.box.stateFile()));
}

TEST(Drain, PairsLeftAtTheEndOfTheDrainAreEnded) {
  Relay relay({"--drain=1"});
  auto pair = pairUp(relay.proc, relay.addr, "long");
  ASSERT_TRUE(relay.forwarding(1));
  relay.proc.signal(SIGTERM);
  // Neither client closes or sends anything here, so the end can only come from the relay when its
  // one second is over.
  EXPECT_TRUE(pair.second->closedByPeer());
  EXPECT_TRUE(pair.first->closedByPeer());
  EXPECT_EQ(relay.proc.exitCode(), 0);
  EXPECT_NE(relay.proc.output().find(log_lines::relayDone("long", 0, 0)), std::string::npos);
}

// Bytes read until the connection ends, by end of stream or reset.
std::size_t bytesUntilEnd(RawClient& client) {
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    pollfd readable{client.fd(), POLLIN, 0};
    // A minute without data or an end returns what was read so far, so the caller's comparison
    // fails instead of the test hanging.
    if (::poll(&readable, 1, 60'000) != 1) return total;
    // Does not block even if poll reported data that is gone by now; such a read gives EAGAIN and
    // the loop polls again.
    const ssize_t got = ::recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return total;
    total += static_cast<std::size_t>(got);
  }
}

// The counts of a pair's done line: bytes sent from the first client to the
// second, and received back.
std::pair<std::size_t, std::size_t> doneCounts(const std::string& output, const std::string& room) {
  const std::string key = log_lines::relayDone(room);
  std::pair<std::size_t, std::size_t> counts{};
  const auto at = output.find(key);
  if (at != std::string::npos) {
    // Scanning starts right after the key, so "sent=5, received=7" gives {5, 7}. Without a done
    // line both counts stay 0.
    std::sscanf(output.c_str() + at + key.size(), "sent=%zu, received=%zu", &counts.first,
                &counts.second);
  }
  return counts;
}

// Both clients send far more than they read, so the pair ends with bytes
// still queued towards each and input unread on each: every byte the relay
// counts as relayed reaches its client all the same, though the process
// exits right after.
TEST(Drain, PairsEndedAtItsEndDeliverWhatWasRelayed) {
  Relay relay({"--drain=1"});
  auto pair = pairUp(relay.proc, relay.addr, "full");
  ASSERT_TRUE(relay.forwarding(1));
  // Small receive buffers: most of what the relay writes waits in its own
  // sockets, unacknowledged, when the pair ends.
  pair.first->setReceiveBuffer(256 << 10);
  pair.second->setReceiveBuffer(256 << 10);
  // 32 MiB each way, far above the 256 KiB receive buffers, and nobody reads yet, so data piles up
  // in both directions.
  const std::string flood(32 << 20, 'f');
  // The result of send is ignored, since the pair is ended while the flood is still under way and
  // the rest can't be sent.
  auto firstSends = std::async(std::launch::async, [&] { pair.first->send(flood); });
  auto secondSends = std::async(std::launch::async, [&] { pair.second->send(flood); });
  relay.proc.signal(SIGTERM);
  // Reading begins only after the relay has logged its final counts, so they can't grow while the
  // clients are compared with them.
  ASSERT_TRUE(relay.proc.waitForOutput(log_lines::relayDone("full")));
  const auto [sent, received] = doneCounts(relay.proc.output(), "full");
  // Without this, a missing done line or a pair that relayed nothing would let the comparisons
  // below pass on zeros.
  EXPECT_GT(sent, 0U);
  // Both clients read at the same time, so that neither side's leftover bytes have to wait for the
  // other to be emptied. What first sent is compared with second's bytes, and received with
  // first's.
  auto firstReads = std::async(std::launch::async, [&] { return bytesUntilEnd(*pair.first); });
  EXPECT_EQ(bytesUntilEnd(*pair.second), sent);
  EXPECT_EQ(firstReads.get(), received);
  firstSends.get();
  secondSends.get();
  EXPECT_EQ(relay.proc.exitCode(), 0);
}

TEST(Drain, SecondSignalEndsItAtOnce) {
  Relay relay({"--drain", "600"});
  auto pair = pairUp(relay.proc, relay.addr, "cut");
  ASSERT_TRUE(relay.forwarding(1));
  relay.proc.signal(SIGTERM);
  // The second signal must arrive during the drain, so the test waits for the message that it has
  // begun.
  ASSERT_TRUE(relay.proc.waitForOutput("draining 1 pairs for up to 600 s..."));
  // A different signal from the first on purpose: either one cuts the drain short. With 600 s
  // left, an early exit can't be the drain running out.
  relay.proc.signal(SIGINT);
  EXPECT_EQ(relay.proc.exitCode(), 0);
  EXPECT_TRUE(pair.second->closedByPeer());
  EXPECT_FALSE(fs::exists(relay.box.stateFile()));
}

TEST(Drain, StopWaitsForTheDaemonsDrain) {
  Sandbox box;
  const std::string addr = freeAddr();
  ASSERT_EQ(
      box.run({"start", "-a", addr, "--public-addr", "198.51.100.7:1", "--drain", "4"}).status, 0);
  const pid_t daemon = box.daemonPid();
  ASSERT_TRUE(waitForText(box.logFile(), std::string(log_lines::listeningPrefix)));
  Paired pair;
  // The steps of pairUp are repeated by hand, because a daemon has no Proc to wait on and its
  // output must be read from the log file.
  pair.first = roomClient(portOf(addr), "kept");
  ASSERT_TRUE(waitForText(box.logFile(), log_lines::createdRoom("kept")));
  pair.second = roomClient(portOf(addr), "kept");
  ASSERT_EQ(pair.second->readFrame(), "paired");
  ASSERT_EQ(pair.first->readFrame(), "paired");
  ASSERT_TRUE(pair.first->send("x"));  // forwarded: the pair counts as active
  ASSERT_EQ(pair.second->readExactly(1), "x");
  // Longer than stop's own 3 s, shorter than the drain plus 3 s.
  const auto stopped = box.run({"stop"});
  EXPECT_NE(stopped.out.find("Server stopped"), std::string::npos) << stopped.out;
  // "stop" must have waited for the drain and not fallen back to killing the daemon, which its
  // output would mention.
  EXPECT_EQ(stopped.out.find("SIGKILL"), std::string::npos);
  EXPECT_TRUE(pair.second->closedByPeer());
  // The daemon can be waited for here because this test process adopts it as a child once "start"
  // has exited.
  EXPECT_TRUE(waitChild(daemon).has_value());
  EXPECT_NE(readText(box.logFile()).find("draining 1 pairs for up to 4 s..."), std::string::npos);
  EXPECT_NE(readText(box.logFile()).find(log_lines::relayDone("kept")), std::string::npos);
}

}  // namespace
}  // namespace relay::cli::test
