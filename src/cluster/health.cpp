#include "cluster/health.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace relay {
namespace {

constexpr int failuresToUnhealthy = 2;

awaitable<Error> connectOnce(const std::vector<tcp::endpoint>& addresses,
                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (addresses.empty()) co_return Error("no address");
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer deadline(executor, limit);
  auto outcome =
      co_await (asio::async_connect(socket, addresses, asTuple) || deadline.async_wait(asTuple));
  if (outcome.index() == 1) co_return Error::fromCode(asio::error::timed_out).wrap("connect: ");
  const auto [ec, endpoint] = std::get<0>(outcome);
  if (ec) co_return Error::fromCode(ec).wrap("connect: ");
  error_code ignored;
  socket.close(ignored);
  co_return Error();
}

// Probes the target at next, then the next one left, until none is; the
// probers of one round share results and next on one thread.
awaitable<void> probeInTurn(const std::vector<std::vector<tcp::endpoint>>& targets,
                            std::vector<Error>& results, std::size_t& next,
                            std::chrono::milliseconds limit) {
  while (next < targets.size()) {
    const std::size_t i = next++;
    results[i] = co_await connectOnce(targets[i], limit);
  }
}

}  // namespace

PeerHealth afterProbe(PeerHealth health, bool reached) {
  if (reached) return {PeerState::healthy, 0};
  health.failuresInRow += 1;
  if (health.failuresInRow >= failuresToUnhealthy) health.state = PeerState::unhealthy;
  return health;
}

std::vector<Error> probeAll(const std::vector<std::vector<tcp::endpoint>>& targets,
                            std::chrono::milliseconds limit, std::stop_token stop) {
  // A target left "stopped" counts as not reached.
  std::vector<Error> results(targets.size(), Error("stopped"));
  // A few probers take the targets in turn, so that a long list costs a
  // bounded number of sockets at any moment.
  std::size_t next = 0;
  asio::io_context io;
  for (std::size_t i = 0; i < std::min(targets.size(), probesAtOnce); ++i) {
    asio::co_spawn(io, probeInTurn(targets, results, next, limit), asio::detached);
  }
  std::stop_callback onStop(stop, [&io] { io.stop(); });
  io.run();
  return results;
}

}  // namespace relay
