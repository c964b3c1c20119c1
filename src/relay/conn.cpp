#include "relay/conn.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

namespace relay {
namespace {

using namespace asio::experimental::awaitable_operators;

// Races an operation against a deadline. Both sides complete with values
// (never by throwing), so whichever finishes first decides: an operation that
// fails at once, because the peer went away, ends the race at once. An
// operation that would find its bytes buffered wins every race, so a passed
// deadline is checked before one starts: a peer that keeps sending cannot
// outrun it.
template <typename Operation>
awaitable<IoResult> withDeadline(tcp::socket& socket,
                                 const std::optional<Conn::Clock::time_point>& deadline,
                                 Operation operation) {
  if (!deadline) {
    auto [error, bytes] = co_await operation();
    co_return IoResult{bytes, error};
  }
  if (Conn::Clock::now() >= *deadline) co_return IoResult{0, asio::error::timed_out};
  asio::steady_timer timer(socket.get_executor(), *deadline);
  auto outcome = co_await (operation() || timer.async_wait(asTuple));
  if (outcome.index() == 1) co_return IoResult{0, asio::error::timed_out};
  auto [error, bytes] = std::get<0>(outcome);
  co_return IoResult{bytes, error};
}

}  // namespace

awaitable<IoResult> Conn::readSome(asio::mutable_buffer buffer) {
  return withDeadline(socket_, readDeadline_,
                      [this, buffer] { return socket_.async_read_some(buffer, asTuple); });
}

awaitable<IoResult> Conn::peekSome(asio::mutable_buffer buffer) {
  return withDeadline(socket_, readDeadline_, [this, buffer] {
    return socket_.async_receive(buffer, tcp::socket::message_peek, asTuple);
  });
}

awaitable<IoResult> Conn::writeAll(asio::const_buffer buffer) {
  return withDeadline(socket_, writeDeadline_,
                      [this, buffer] { return asio::async_write(socket_, buffer, asTuple); });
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
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace relay
