/*
 * Tests whether targets accept TCP connections and turns single results into a health state.
 * probeAll() runs one connectOnce() per target, all at once on an io_context of its own, and
 * blocks the calling thread until they end or a stop is requested. afterProbe() keeps no state:
 * the caller passes in the previous health and stores the new one.
 */
#include "relay/health.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace relay {
namespace {

constexpr int kFailuresToUnhealthy = 2;

awaitable<Error> connectOnce(const std::vector<tcp::endpoint>& addresses,
                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (addresses.empty()) co_return Error("no address");
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer deadline(executor, limit);
  auto outcome =
      co_await (asio::async_connect(socket, addresses, asTuple) || deadline.async_wait(asTuple));
  // Index 1 means the timer finished first. The limit covers all of the target's addresses
  // together, not each one.
  if (outcome.index() == 1) co_return Error::fromCode(asio::error::timed_out).wrap("connect: ");
  const auto [ec, endpoint] = std::get<0>(outcome);
  if (ec) co_return Error::fromCode(ec).wrap("connect: ");
  error_code ignored;
  socket.close(ignored);
  co_return Error();
}

}  // namespace

PeerHealth afterProbe(PeerHealth health, bool reached) {
  if (reached) return {PeerState::healthy, 0};
  health.failuresInRow += 1;
  // From healthy with 0 failures, one miss gives 1 and leaves the state alone; a second gives 2
  // and turns it unhealthy.
  if (health.failuresInRow >= kFailuresToUnhealthy) health.state = PeerState::unhealthy;
  return health;
}

std::vector<Error> probeAll(const std::vector<std::vector<tcp::endpoint>>& targets,
                            std::chrono::milliseconds limit, std::stop_token stop) {
  // Probes cut short by a stop never write their slot, so they keep this error.
  std::vector<Error> results(targets.size(), Error("stopped"));
  asio::io_context io;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    asio::co_spawn(io, connectOnce(targets[i], limit),
                   [&results, i](std::exception_ptr failure, Error error) {
                     results[i] = failure ? Error("probe failed") : std::move(error);
                   });
  }
  std::stop_callback onStop(stop, [&io] { io.stop(); });
  io.run();
  return results;
}

}  // namespace relay
