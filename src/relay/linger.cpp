#include "relay/linger.hpp"

#include <sys/socket.h>

#include "relay/conn.hpp"

namespace relay {
namespace {

// MSG_TRUNC makes a TCP read drop the bytes in the kernel instead of copying
// them out: a lingering socket needs no buffer, and what it drops is never
// counted as relayed.
constexpr std::size_t discardChunk = 1 << 20;

IoResult discard(Conn& conn) {
  return conn.tryRead(asio::mutable_buffer(nullptr, discardChunk), MSG_TRUNC);
}

// Drops the input until its end, a failure or the deadline, a chunk per turn
// of the loop so that a peer that keeps sending cannot hold it.
awaitable<void> linger(Conn conn, LoopCounters& counters) {
  for (;;) {
    const auto result = discard(conn);
    if (result.error && result.error != asio::error::would_block) break;
    if (co_await conn.readable()) break;
  }
  conn.close();
  counters.lingerEnded.add();
}

}  // namespace

void closeLingering(tcp::socket socket, std::chrono::milliseconds limit, LoopCounters& counters) {
  error_code ignored;
  socket.cancel(ignored);
  Conn conn(std::move(socket));
  const auto probe = discard(conn);
  if (probe.error && probe.error != asio::error::would_block) return conn.close();
  if (counters.lingering() >= lingeringPerLoop) {
    counters.lingerRefused.add();
    return conn.close();
  }
  // Counted first: whoever sees the end of the stream sees the socket linger.
  counters.lingerStarted.add();
  conn.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn.setReadDeadline(limit);
  const auto executor = conn.socket().get_executor();
  asio::co_spawn(executor, linger(std::move(conn), counters), asio::detached);
}

}  // namespace relay
