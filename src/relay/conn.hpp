// A TCP connection with read and write deadlines, in the shape the handshake
// needs: each operation fails with a time-out once its deadline has passed.
//
// Operations try the system call first and only wait when it would block, so
// a handshake whose bytes are already there takes no timer at all. One timer
// per connection serves every wait of its life and moves with the
// connection, instead of being made per operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/timer.hpp"

namespace relay {

struct IoResult {
  std::size_t bytes = 0;
  error_code error;
};

class Conn {
 public:
  using Clock = RelayClock;

  // Deadlines are on `clock`, the monotonic clock unless a test gives its own.
  explicit Conn(tcp::socket socket, RelayClock clock = {});

  void setReadDeadline(Clock::duration fromNow) { readDeadline_ = clock_.now() + fromNow; }
  void setWriteDeadline(Clock::duration fromNow) { writeDeadline_ = clock_.now() + fromNow; }
  void clearDeadlines() { readDeadline_ = writeDeadline_ = Clock::time_point::max(); }

  // One non-blocking attempt: asio::error::would_block when it has to wait,
  // asio::error::eof at end of stream, timed_out once the deadline has
  // passed, whatever is buffered (flags: for instance MSG_PEEK). tryWrite may
  // write part.
  IoResult tryRead(asio::mutable_buffer buffer, int flags = 0);
  IoResult tryWrite(asio::const_buffer buffer);

  // Reads at least one byte, or fails (asio::error::eof at end of stream).
  awaitable<IoResult> readSome(asio::mutable_buffer buffer);
  // As readSome, under the read deadline, but the bytes stay unread.
  awaitable<IoResult> peekSome(asio::mutable_buffer buffer);
  // Writes every byte or fails.
  awaitable<IoResult> writeAll(asio::const_buffer buffer);

  void close();
  tcp::socket& socket() { return socket_; }
  // The connection's timer, free for other use while no operation waits.
  Timer& timer() { return timer_; }

 private:
  // After an attempt that would block: waits until the socket is ready, or
  // fails once the deadline has passed.
  awaitable<error_code> readable();
  awaitable<error_code> writable();
  awaitable<error_code> ready(tcp::socket::wait_type type, Clock::time_point deadline);

  tcp::socket socket_;
  RelayClock clock_;
  Timer timer_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
};

// host:port of an endpoint; an IPv6 host in square brackets, an IPv4 peer
// seen through a dual-stack socket in its plain IPv4 form.
std::string endpointText(const tcp::endpoint& endpoint);

}  // namespace relay
