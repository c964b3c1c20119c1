// Clients that try to hold a handshake open past its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

// Bytes already buffered must not outrun the deadline: a client that sends
// keep-alive bytes without pause is closed when its handshake time is up.
TEST(HandshakeFaultsTest, StreamOfKeepAlivesIsClosedAtTheDeadline) {
  LogCapture log;
  VirtualClock time;
  const Timings timings = onVirtualTime(time);
  RelayServer relay(timings);
  RawClient flood(relay.port());
  const std::string burst(16 * 1024, '\x01');
  // The first burst read, the handshake waits under its deadline.
  ASSERT_TRUE(flood.send(burst));
  ASSERT_TRUE(time.waitForTimers(1));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop && flood.send(burst)) {
    }
  });
  time.advance(timings.handshake);
  const auto line = log.waitFor("read room frame: Connection timed out");
  stop = true;
  sender.join();
  EXPECT_TRUE(line.has_value());
  EXPECT_TRUE(flood.closedByPeer());

  // Keep-alive bytes in front of a request are still dropped, however many.
  RawClient patient(relay.port());
  EXPECT_TRUE(patient.send(std::string(100000, '\x01')));
  EXPECT_TRUE(patient.sendFrame("room:after"));
  EXPECT_EQ(patient.readFrame(), "ok");
}

}  // namespace
}  // namespace relay::test
