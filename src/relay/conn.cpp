#include "relay/conn.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "common/hostport.hpp"
#include "runtime/edge_wait.hpp"

namespace relay {
namespace {

// Must run straight after the failed call, before anything else can overwrite errno.
error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

Conn::Conn(tcp::socket socket, RelayClock clock)
    : socket_(std::move(socket)), clock_(clock), timer_(socket_.get_executor(), clock_) {}

IoResult Conn::tryRead(asio::mutable_buffer buffer, int flags) {
  // Checked before each attempt: a client that keeps bytes coming must not
  // hold a read past its deadline.
  if (clock_.now() >= readDeadline_) return {0, asio::error::timed_out};
  if (!socket_.is_open()) return {0, asio::error::bad_descriptor};
  for (;;) {
    const ssize_t got =
        ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | flags);
    if (got > 0) return {static_cast<std::size_t>(got), {}};
    // The buffer must not be empty: recv also returns 0 for a zero-length read, which would pass
    // for end of stream here.
    if (got == 0) return {0, asio::error::eof};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, asio::error::would_block};
    return {0, lastError()};
  }
}

IoResult Conn::tryWrite(asio::const_buffer buffer) {
  if (clock_.now() >= writeDeadline_) return {0, asio::error::timed_out};
  if (!socket_.is_open()) return {0, asio::error::bad_descriptor};
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process, instead of returning EPIPE.
    const ssize_t sent =
        ::send(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return {static_cast<std::size_t>(sent), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, asio::error::would_block};
    return {0, lastError()};
  }
}

awaitable<error_code> Conn::readable() { return ready(tcp::socket::wait_read, readDeadline_); }

awaitable<error_code> Conn::writable() { return ready(tcp::socket::wait_write, writeDeadline_); }

// The socket's wait races the deadline on the connection's one timer. The
// timer's handler touches the connection only when the deadline passed; a
// handler that is already on its way when the socket wins is let run while
// this frame still exists.
awaitable<error_code> Conn::ready(tcp::socket::wait_type type, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    auto [error] = co_await asyncWaitAfterWouldBlock(socket_, type, asTuple);
    co_return error;
  }
  bool expired = false;
  timer_.expires_at(deadline);
  timer_.async_wait([&expired, &socket = socket_](error_code error) {
    if (error) return;
    expired = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  auto [error] = co_await asyncWaitAfterWouldBlock(socket_, type, asTuple);
  if (!expired && timer_.cancel() == 0) {
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }
  co_return expired ? error_code(asio::error::timed_out) : error;
}

awaitable<IoResult> Conn::readSome(asio::mutable_buffer buffer) {
  for (;;) {
    auto result = tryRead(buffer);
    if (result.error != asio::error::would_block) co_return result;
    if (auto error = co_await readable()) co_return IoResult{0, error};
  }
}

awaitable<IoResult> Conn::peekSome(asio::mutable_buffer buffer) {
  for (;;) {
    auto result = tryRead(buffer, MSG_PEEK);
    if (result.error != asio::error::would_block) co_return result;
    if (auto error = co_await readable()) co_return IoResult{0, error};
  }
}

// Of 1000 bytes, a send that takes 600 leaves 400 for the next attempt. On failure the result
// still tells how many bytes went out. An empty buffer succeeds without any attempt.
awaitable<IoResult> Conn::writeAll(asio::const_buffer buffer) {
  std::size_t written = 0;
  while (written < buffer.size()) {
    auto result = tryWrite(buffer + written);
    written += result.bytes;
    if (!result.error) continue;
    if (result.error != asio::error::would_block) co_return IoResult{written, result.error};
    if (auto error = co_await writable()) co_return IoResult{written, error};
  }
  co_return IoResult{written, {}};
}

void Conn::close() {
  error_code ignored;
  socket_.close(ignored);
}

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return joinHostPort(address.to_string(), endpoint.port());
}

}  // namespace relay
