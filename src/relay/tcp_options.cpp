/*
 * Sets the options one by one through a helper that ignores setsockopt's result, so a refused one
 * does not stop the rest.
 */
#include "relay/tcp_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace relay {
namespace {

void setIntOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

void setNoDelayAndKeepAlive(int fd, const TcpKeepAlive& keepAlive) {
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // With the defaults, a silent path is given up after 30 + 9 * 15 = 165 seconds.
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepAlive.idle.count()));
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepAlive.interval.count()));
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAlive.probes);
}

}  // namespace relay
