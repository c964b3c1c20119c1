// Races between the tasks of the relay, meant to run under ThreadSanitizer as
// well: clients racing for the same room, a room taken while it expires, both
// directions of a pair ending at the same moment, and Stats read while pairs
// come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <thread>
#include <vector>

#include "common/log_lines.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

Timings raceTimings() {
  Timings timings = shortTimings();
  timings.keepAlivePeriod = 5ms;
  return timings;
}

std::size_t countLines(const LogCapture& log, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.find(text) != std::string::npos ? 1U : 0U;
  return count;
}

// Two clients per room, all started at once: in every room exactly one
// creates it and the other joins, and each is connected to its own partner.
TEST(ConcurrencyTest, ClientsRacingForRoomsArePairedExactlyOnce) {
  LogCapture log;
  RelayServer relay(raceTimings(), "127.0.0.1:0", 4);
  constexpr int rooms = 32;
  std::barrier start(rooms * 2);
  std::atomic<int> paired{0};
  std::atomic<int> mismatched{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < rooms * 2; ++i) {
    clients.emplace_back([&, i] {
      const std::string room = "race-" + std::to_string(i / 2);
      const std::string me = "client-" + std::to_string(1000 + i);  // all the same length
      RawClient client(relay.port());
      start.arrive_and_wait();
      client.sendFrame("room:" + room);
      if (client.readFrame() != "ok" || client.readFrame() != "paired") return;
      ++paired;
      client.send(me);
      const auto partner = client.readExactly(me.size());
      const std::string expected = "client-" + std::to_string(1000 + (i ^ 1));
      if (partner != expected) ++mismatched;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(paired, rooms * 2);
  EXPECT_EQ(mismatched, 0);
  EXPECT_TRUE(eventually([&] { return relay.server().Stats().first == 0; }));
  EXPECT_TRUE(eventually([&] { return countLines(log, "relay done") == rooms; }));
  EXPECT_EQ(countLines(log, "created room"), static_cast<std::size_t>(rooms));
  EXPECT_EQ(countLines(log, "joining room"), static_cast<std::size_t>(rooms));
}

// A second client that arrives just as the first one's room runs out: either
// the two are paired and connected, or the room expired, the first client was
// closed and the second waits in a new room. Never both, never neither.
TEST(ConcurrencyTest, RoomTakenWhileItExpiresIsEitherPairedOrGone) {
  LogCapture log;
  Timings timings = raceTimings();
  timings.roomTTL = 40ms;
  RelayServer relay(timings, "127.0.0.1:0", 4);
  constexpr int rooms = 24;
  std::atomic<int> pairedRooms{0};
  std::atomic<int> expiredRooms{0};
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < rooms; ++i) {
    threads.emplace_back([&, i] {
      const std::string room = "expiring-" + std::to_string(i);
      RawClient first(relay.port());
      first.sendFrame("room:" + room);
      if (first.readFrame() != "ok") return ++inconsistent, void();
      // Around the time to live, spread so that some land on each side of it.
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + i % 20));
      RawClient second(relay.port());
      second.sendFrame("room:" + room);
      if (second.readFrame() != "ok") return ++inconsistent, void();
      // Long enough for "paired" on a loaded sanitizer run; a second client
      // left alone hears keep-alive bytes all the while instead.
      const auto answer = second.readFrame(3s);
      if (answer == "paired") {
        const bool firstPaired = first.readFrame() == "paired";
        second.send("ping");
        if (!firstPaired || first.readExactly(4) != "ping") ++inconsistent;
        ++pairedRooms;
      } else {
        // The second client waits alone: the first was closed and the room
        // was made anew (its own short life may end before a keep-alive).
        const bool madeAnew =
            eventually([&] { return countLines(log, log_lines::createdRoom(room)) == 2; });
        if (answer || !first.closedByPeer() || !madeAnew) ++inconsistent;
        ++expiredRooms;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(inconsistent, 0);
  EXPECT_EQ(pairedRooms + expiredRooms, rooms);
  EXPECT_TRUE(eventually([&] { return relay.server().Stats().first == 0; }));
}

enum class Ending { close, reset, halfClose };

struct EndingCase {
  const char* name;
  Ending first;
  Ending second;
};

void end(RawClient& client, Ending ending) {
  switch (ending) {
    case Ending::close:
      client.close();
      break;
    case Ending::reset:
      client.reset();
      break;
    case Ending::halfClose:
      client.shutdownSend();
      break;
  }
}

void PrintTo(const EndingCase& endingCase, std::ostream* out) { *out << endingCase.name; }

class BothEndsTest : public ::testing::TestWithParam<EndingCase> {};

// Both clients of many pairs end at the same instant, in the middle of
// traffic: every pair ends once, with its done line, and the server gives
// back every descriptor.
TEST_P(BothEndsTest, BothDirectionsEndingAtOnceCloseEachConnectionOnce) {
  LogCapture log;
  RelayServer relay(raceTimings(), "127.0.0.1:0", 2);
  const int baseline = connectionDescriptorCount();
  constexpr int pairs = 16;
  std::vector<RawPair> all;
  for (int i = 0; i < pairs; ++i)
    all.push_back(makeRawPair(relay.port(), "ends-" + std::to_string(i)));
  EXPECT_TRUE(eventually([&] { return relay.server().Stats().first == pairs; }));

  std::barrier start(pairs * 2);
  std::vector<std::thread> threads;
  const auto payload = randomBytes(64 << 10, 7);
  for (auto& pair : all) {
    for (const bool isFirst : {true, false}) {
      threads.emplace_back([&, isFirst, client = isFirst ? pair.first.get() : pair.second.get()] {
        client->send(payload);
        start.arrive_and_wait();
        end(*client, isFirst ? GetParam().first : GetParam().second);
      });
    }
  }
  for (auto& thread : threads) thread.join();
  for (auto& pair : all) {
    // Half-closed clients still hold their descriptors: wait for the server's close.
    for (auto* client : {pair.first.get(), pair.second.get()}) {
      if (client->fd() >= 0) {
        EXPECT_TRUE(client->closedByPeer());
        client->close();
      }
    }
  }
  EXPECT_TRUE(eventually([&] { return relay.server().Stats().first == 0; }));
  EXPECT_TRUE(eventually([&] { return countLines(log, "relay done") == pairs; }));
  EXPECT_TRUE(eventually([&] { return connectionDescriptorCount() <= baseline; }))
      << connectionDescriptorCount() << " descriptors open, " << baseline << " before";
}

INSTANTIATE_TEST_SUITE_P(Endings, BothEndsTest,
                         ::testing::Values(EndingCase{"CloseClose", Ending::close, Ending::close},
                                           EndingCase{"ResetReset", Ending::reset, Ending::reset},
                                           EndingCase{"HalfHalf", Ending::halfClose,
                                                      Ending::halfClose},
                                           EndingCase{"CloseReset", Ending::close, Ending::reset}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Stats is read without a lock while pairs form, forward and end on several
// threads: the total never goes back, the active count stays in range, and
// in the end both agree with what the clients moved.
TEST(ConcurrencyTest, StatsReadWhilePairsChangeStayConsistent) {
  LogCapture log;
  RelayServer relay(raceTimings(), "127.0.0.1:0", 4);
  constexpr int workers = 6;
  constexpr int rounds = 8;
  std::atomic<bool> running{true};
  std::atomic<int> violations{0};
  std::thread reader([&] {
    std::int64_t lastTotal = 0;
    while (running) {
      const auto [active, total] = relay.server().Stats();
      if (total < lastTotal || active < 0 || active > workers) ++violations;
      lastTotal = total;
    }
  });
  std::atomic<std::int64_t> moved{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w));
      auto next = [&random] { return static_cast<unsigned>(random()); };
      for (int r = 0; r < rounds; ++r) {
        auto pair =
            makeRawPair(relay.port(), "stats-" + std::to_string(w) + "-" + std::to_string(r));
        const auto a = randomBytes(1 + next() % (256U << 10), next());
        const auto b = randomBytes(1 + next() % (64U << 10), next());
        std::thread sender([&] { pair.first->send(a); });
        pair.second->send(b);
        if (pair.second->readExactly(a.size()) != a || pair.first->readExactly(b.size()) != b) {
          ++failures;
        }
        sender.join();
        moved += static_cast<std::int64_t>(a.size() + b.size());
        pair.first->close();
        pair.second->closedByPeer();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(eventually([&] { return relay.server().Stats().first == 0; }));
  running = false;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(relay.server().Stats().second, moved.load());
}

}  // namespace
}  // namespace relay::test
