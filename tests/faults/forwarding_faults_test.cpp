// Faults during forwarding end the pair they hit and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/log_lines.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

// Both directions of pair at once; true when both arrived intact.
bool exchange(RawPair& pair, std::size_t size, unsigned seed) {
  const auto a = randomBytes(size, seed);
  const auto b = randomBytes(size / 2 + 1, seed + 1);
  std::thread sender([&] { pair.first->send(a); });
  pair.second->send(b);
  const bool intact =
      pair.second->readExactly(a.size()) == a && pair.first->readExactly(b.size()) == b;
  sender.join();
  return intact;
}

// Sends until the connection fails; the bytes it managed to send.
std::thread sendUntilFailure(RawClient& client, std::atomic<bool>& failed) {
  return std::thread([&client, &failed] {
    const auto chunk = randomBytes(256 << 10, 3);
    while (client.send(chunk)) {
    }
    failed = true;
  });
}

TEST(ForwardingFaultTest, PeerResetMidTransferEndsThatPairOnly) {
  LogCapture log;
  RelayServer relay;
  auto victim = makeRawPair(relay.port(), "reset");
  auto other1 = makeRawPair(relay.port(), "bystander-1");
  auto other2 = makeRawPair(relay.port(), "bystander-2");
  ASSERT_TRUE(eventually([&] { return relay.server().Stats().first == 3; }));

  std::atomic<bool> senderFailed{false};
  auto sender = sendUntilFailure(*victim.first, senderFailed);
  // The bystanders move data while the victim streams, before and after the reset.
  std::thread bystander([&] { EXPECT_TRUE(exchange(other1, 2 << 20, 10)); });
  ASSERT_TRUE(victim.second->readExactly(1 << 20));
  victim.second->reset();
  bystander.join();

  EXPECT_TRUE(victim.first->closedByPeer());
  sender.join();
  EXPECT_TRUE(senderFailed);
  EXPECT_TRUE(log.waitFor(log_lines::relayDone("reset")));
  EXPECT_TRUE(eventually([&] { return relay.server().Stats().first == 2; }));
  EXPECT_TRUE(exchange(other1, 1 << 20, 20));
  EXPECT_TRUE(exchange(other2, 1 << 20, 30));
  EXPECT_FALSE(log.contains(log_lines::relayDone("bystander-1")));
  EXPECT_FALSE(log.contains(log_lines::relayDone("bystander-2")));
}

TEST(ForwardingFaultTest, ClientThatStopsReadingEndsItsPairAtTheWriteDeadlineOnly) {
  LogCapture log;
  Timings timings = shortTimings();
  timings.forwardWrite = 500ms;
  RelayServer relay(timings);
  auto stalled = makeRawPair(relay.port(), "stalled");
  stalled.second->setReceiveBuffer(4096);
  auto other = makeRawPair(relay.port(), "flowing");

  std::atomic<bool> senderFailed{false};
  auto sender = sendUntilFailure(*stalled.first, senderFailed);
  // While the stalled pair's buffers fill and its write waits out the
  // deadline, the other pair keeps moving data both ways.
  int rounds = 0;
  while (!log.contains(log_lines::relayDone("stalled")) && rounds < 200) {
    ASSERT_TRUE(exchange(other, 256 << 10, static_cast<unsigned>(rounds))) << "round " << rounds;
    ++rounds;
  }
  ASSERT_TRUE(log.waitFor(log_lines::relayDone("stalled")));
  EXPECT_GT(rounds, 0);
  EXPECT_TRUE(stalled.first->closedByPeer());
  // (The stalled client still holds what fitted in the buffers; it is let go.)
  sender.join();
  EXPECT_TRUE(senderFailed);
  EXPECT_TRUE(eventually([&] { return relay.server().Stats().first == 1; }));
  EXPECT_TRUE(exchange(other, 1 << 20, 99));
  EXPECT_FALSE(log.contains(log_lines::relayDone("flowing")));
}

}  // namespace
}  // namespace relay::test
