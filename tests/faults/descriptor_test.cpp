// Out of descriptors, the server keeps its accept loop quiet and serves again
// as soon as descriptors are given back. The scenario lowers RLIMIT_NOFILE,
// so it runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

// The scenario's log, shown when a requirement fails.
const LogCapture* scenarioLog = nullptr;

[[noreturn]] void failRequirement(const char* condition) {
  std::fprintf(stderr, "requirement failed: %s\n", condition);
  if (scenarioLog != nullptr) {
    for (const auto& line : scenarioLog->lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
  }
  std::fflush(stderr);
  std::_Exit(1);
}

#define REQUIRE(condition)                         \
  do {                                             \
    if (!(condition)) failRequirement(#condition); \
  } while (false)

// The lowest descriptor limit that leaves exactly free numbers unused.
rlim_t limitLeaving(int free) {
  std::set<int> used;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) used.insert(fd);
  }
  int limit = 0;
  for (int left = free; left > 0 || used.contains(limit); ++limit) {
    if (!used.contains(limit)) --left;
  }
  return static_cast<rlim_t>(limit);
}

std::size_t acceptErrors(const LogCapture& log) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.starts_with("Accept error: ") ? 1U : 0U;
  return count;
}

void exhaustDescriptorsThenRecover() {
  LogCapture log;
  scenarioLog = &log;
  Timings timings = shortTimings();
  timings.handshake = 30s;
  RelayServer relay(timings);
  // Every event loop of the server has served once (and so made its own
  // descriptors) before the limit comes down.
  for (int i = 0; i < 4; ++i) {
    RawClient warmUp(relay.port());
    warmUp.sendFrame("assign:warm-up");
    REQUIRE(warmUp.readFrame() == "error:assign not supported");
    REQUIRE(warmUp.closedByPeer());  // the server's side is gone too
  }

  // Every client socket is made now; connecting it later needs no descriptor.
  constexpr int holders = 3;
  constexpr int queued = 5;
  std::vector<std::unique_ptr<RawClient>> holding;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < holders; ++i) holding.push_back(std::make_unique<RawClient>());
  for (int i = 0; i < queued; ++i) waiting.push_back(std::make_unique<RawClient>());

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limitLeaving(holders);
  REQUIRE(::setrlimit(RLIMIT_NOFILE, &limit) == 0);

  // The holders take the server's last descriptors and wait in rooms.
  for (int i = 0; i < holders; ++i) {
    holding[static_cast<std::size_t>(i)]->connect(relay.port());
    holding[static_cast<std::size_t>(i)]->sendFrame("room:hold-" + std::to_string(i));
    REQUIRE(holding[static_cast<std::size_t>(i)]->readFrame() == "ok");
  }
  // The rest queue up in the backlog with their requests sent.
  for (auto& client : waiting) {
    client->connect(relay.port());
    REQUIRE(client->sendFrame("assign:queued"));
  }
  REQUIRE(log.waitFor("Accept error: ", 5s).has_value());
  REQUIRE(!waiting.front()->readFrame(1500ms).has_value());
  // Backing off (5 ms doubling to 1 s) keeps this to about ten lines where
  // retrying at once would write thousands.
  const std::size_t errors = acceptErrors(log);
  std::fprintf(stderr, "accept errors while exhausted: %zu\n", errors);
  REQUIRE(errors >= 1 && errors <= 20);

  // Descriptors come back: the holders leave, their rooms are noticed gone.
  for (auto& client : holding) client->close();
  for (auto& client : waiting) {
    REQUIRE(client->readFrame() == "error:assign not supported");
    REQUIRE(client->closedByPeer());
    client->close();
  }
  // And a whole pair works again under the same limit.
  auto pair = makeRawPair(relay.port(), "after");
  REQUIRE(pair.first->send("intact"));
  REQUIRE(pair.second->readExactly(6) == "intact");
  std::fprintf(stderr, "served again after descriptor exhaustion\n");
  std::fflush(stderr);
  std::_Exit(0);  // the server's threads still run: skip the static destructors
}

// Out of descriptors before an event loop has served its first connection:
// the loop cannot make its own descriptors either, which must not bring the
// server down.
void exhaustDescriptorsAtStartThenRecover() {
  LogCapture log;
  scenarioLog = &log;
  RelayServer relay;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<RawClient>());
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t normal = limit.rlim_cur;
  limit.rlim_cur = limitLeaving(0);
  REQUIRE(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
  for (auto& client : clients) {
    client->connect(relay.port());
    REQUIRE(client->sendFrame("assign:early"));
  }
  REQUIRE(log.waitFor("Accept error: ", 5s).has_value());
  std::this_thread::sleep_for(300ms);
  limit.rlim_cur = normal;
  REQUIRE(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
  for (auto& client : clients) REQUIRE(client->readFrame() == "error:assign not supported");
  std::fprintf(stderr, "served again after descriptor exhaustion\n");
  std::fflush(stderr);
  std::_Exit(0);
}

// UBSan's dynamic-type check probes memory by writing it to a pipe; with no
// descriptor left it takes every object for a bad one and aborts.
#ifdef RELAY_TESTS_UNDER_UBSAN
constexpr bool underUBSan = true;
#else
constexpr bool underUBSan = false;
#endif

TEST(DescriptorExhaustionDeathTest, ExhaustionBeforeEveryLoopHasServedDoesNotStopTheServer) {
  if (underUBSan) GTEST_SKIP() << "UBSan misreports objects once descriptors run out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exhaustDescriptorsAtStartThenRecover(), ::testing::ExitedWithCode(0),
              "served again after descriptor exhaustion");
}

TEST(DescriptorExhaustionDeathTest, ServingResumesOnceDescriptorsFreeAndTheLogStaysSmall) {
  if (underUBSan) GTEST_SKIP() << "UBSan misreports objects once descriptors run out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exhaustDescriptorsThenRecover(), ::testing::ExitedWithCode(0),
              "served again after descriptor exhaustion");
}

}  // namespace
}  // namespace relay::test
