/*
 * Listens on an IPv4, an IPv6 and a wildcard address, connects to each over loopback and asks the
 * kernel for the options of the accepted socket, which must have them without any further call.
 */
#include "relay/listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <string>

namespace relay {
namespace {

int intOption(int fd, int level, int name) {
  // Stays -1 if getsockopt fails, a value none of the expectations accept.
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(fd, level, name, &value, &size);
  return value;
}

TEST(ListenerTest, AcceptedConnectionsComeWithKeepAliveAndNoDelay) {
  for (const std::string addr : {"127.0.0.1:0", "[::1]:0", ":0"}) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    if (auto error = openListener(acceptor, addr)) {
      if (addr == "[::1]:0") continue;  // a host without IPv6
      FAIL() << addr << ": " << error.message();
    }
    tcp::socket client(io);
    // Port 0 lets the kernel choose, so the real port has to be read back.
    const auto local = acceptor.local_endpoint();
    client.connect(
        {local.address().is_unspecified() ? asio::ip::make_address("127.0.0.1") : local.address(),
         local.port()});
    const int fd = acceptor.accept().release();
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1) << addr;
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << addr;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30) << addr;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15) << addr;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9) << addr;
    ::close(fd);
  }
}

}  // namespace
}  // namespace relay
