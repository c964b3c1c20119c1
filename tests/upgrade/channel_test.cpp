/*
 * Exercises the upgrade channel's send and receive over a local socket pair: descriptors that
 * arrive usable, descriptors closed along with an unused message, errors that tell a time-out, an
 * oversized message and a closed peer apart, and a sender that gives up when nobody reads. Each
 * test makes its own Channel, whose destructor closes the ends still open.
 */
#include "upgrade/channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "support/descriptors.hpp"

namespace relay::upgrade {
namespace {

using namespace std::chrono_literals;

struct Channel {
  Channel() { ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()); }
  ~Channel() {
    for (const int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  void closeEnd(int which) {
    ::close(ends[static_cast<std::size_t>(which)]);
    // Marks the end as closed, so the destructor does not close a number that may since have been
    // reused.
    ends[static_cast<std::size_t>(which)] = -1;
  }
  std::array<int, 2> ends{-1, -1};
};

TEST(UpgradeChannel, CarriesBytesAndDescriptorsThatStayOpenAfterTheSenderClosesItsOwn) {
  Channel channel;
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_FALSE(send(channel.ends[0], "state", pipeEnds));
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);

  auto [message, error] = receive(channel.ends[1], 1s);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(message.bytes, "state");
  ASSERT_EQ(message.fds.size(), 2U);
  // The descriptors keep the order sent, read end first, so a byte written to the second comes out
  // of the first.
  ASSERT_EQ(::write(message.fds[1], "x", 1), 1);
  char got = 0;
  ASSERT_EQ(::read(message.fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
}

TEST(UpgradeChannel, ClosesTheDescriptorsOfAMessageNobodyReleased) {
  Channel channel;
  const int before = test::openDescriptorCount();
  {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_FALSE(send(channel.ends[0], "x", pipeEnds));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    auto [message, error] = receive(channel.ends[1], 1s);
    ASSERT_FALSE(error);
  }
  // The inner block has ended and the message with it, so its two descriptors must be gone as
  // well.
  EXPECT_EQ(test::openDescriptorCount(), before);
}

TEST(UpgradeChannel, ToldApartTimeOutEndOfStreamAndAMessageTooLong) {
  Channel channel;
  auto [none, timeout] = receive(channel.ends[1], 20ms);
  EXPECT_TRUE(timeout);

  ASSERT_FALSE(::send(channel.ends[0], std::string(maxBytes + 10, 'a').data(), maxBytes + 10, 0) <
               0);
  auto [cut, truncated] = receive(channel.ends[1], 1s);
  ASSERT_TRUE(truncated);
  EXPECT_NE(truncated.message().find("cut short"), std::string::npos);

  channel.closeEnd(0);
  auto [gone, ended] = receive(channel.ends[1], 1s);
  ASSERT_TRUE(ended);
  EXPECT_NE(ended.message().find("gone"), std::string::npos);
}

TEST(UpgradeChannel, SendGivesUpOnAChannelNobodyReads) {
  Channel channel;
  const std::string block(maxBytes, 'b');
  Error error;
  // The cap of 1000 sends ends the loop even if no error ever comes.
  for (int i = 0; i < 1000 && !error; ++i) error = send(channel.ends[0], block, {}, 50ms);
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace relay::upgrade
