#include "relay/linger.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the peer may still send: its input has neither ended nor failed.
bool inputOpen(tcp::socket& socket) {
  char byte;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Bytes written to the socket that the peer has not yet acknowledged.
int unacknowledged(tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

// The kernel offers no wake-up for "all acknowledged": the queue is looked
// at on a short period until it is empty or the limit passes.
awaitable<void> linger(tcp::socket socket, Timings timings, LoopCounters& counters) {
  const auto until = Clock::now() + timings.linger;
  asio::steady_timer timer(socket.get_executor());
  while (unacknowledged(socket) > 0 && Clock::now() < until) {
    timer.expires_after(std::min<Clock::duration>(timings.lingerPoll, until - Clock::now()));
    co_await timer.async_wait(asTuple);
  }
  error_code ignored;
  socket.close(ignored);
  counters.lingerEnded.add();
}

}  // namespace

void closeLingering(tcp::socket socket, const Timings& timings, LoopCounters& counters,
                    bool inputEnded) {
  error_code ignored;
  socket.cancel(ignored);
  // With nothing unacknowledged there is nothing a reset could throw away.
  if (inputEnded || !socket.is_open() || !inputOpen(socket) || unacknowledged(socket) == 0) {
    socket.close(ignored);
    return;
  }
  if (counters.lingering() >= lingeringPerLoop) {
    counters.lingerRefused.add();
    socket.close(ignored);
    return;
  }
  // Counted first: whoever sees the end of the stream sees the socket linger.
  counters.lingerStarted.add();
  const auto executor = socket.get_executor();
  asio::co_spawn(executor, linger(std::move(socket), timings, counters), asio::detached);
}

}  // namespace relay
