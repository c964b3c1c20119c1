// A TCP connection with read and write deadlines, in the shape the handshake
// needs: each operation fails with a time-out once its deadline has passed,
// and one begun after it has passed fails at once, whatever is buffered.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "relay/asio.hpp"

namespace relay {

struct IoResult {
  std::size_t bytes = 0;
  error_code error;
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(tcp::socket socket) : socket_(std::move(socket)) {}

  void setReadDeadline(Clock::duration fromNow) { readDeadline_ = Clock::now() + fromNow; }
  void setWriteDeadline(Clock::duration fromNow) { writeDeadline_ = Clock::now() + fromNow; }
  void clearDeadlines() {
    readDeadline_.reset();
    writeDeadline_.reset();
  }

  // Reads at least one byte, or fails (asio::error::eof at end of stream).
  awaitable<IoResult> readSome(asio::mutable_buffer buffer);
  // As readSome, under the read deadline, but the bytes stay unread.
  awaitable<IoResult> peekSome(asio::mutable_buffer buffer);
  // Writes every byte or fails.
  awaitable<IoResult> writeAll(asio::const_buffer buffer);

  void close();
  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket socket_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
};

// host:port of an endpoint; an IPv6 host in square brackets, an IPv4 peer
// seen through a dual-stack socket in its plain IPv4 form.
std::string endpointText(const tcp::endpoint& endpoint);

}  // namespace relay
