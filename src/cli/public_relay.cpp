/*
 * Turns the parsed command line into the server's limits and rates, feeds the server's figures
 * into a metrics registry, and carries out the shutdown that a signal starts when a drain time is
 * set. The collectors and probes hold shared pointers to the server, so it outlives their
 * callbacks. The drain takes plain references instead, since it ends the process itself and does
 * not return to its caller.
 */
#include "cli/public_relay.hpp"

#include <unistd.h>

#include <algorithm>

#include "cli/daemon.hpp"
#include "cli/options.hpp"
#include "cli/signals.hpp"
#include "cli/workdir.hpp"
#include "common/log.hpp"
#include "metrics/process.hpp"
#include "metrics/relay_metrics.hpp"
#include "settings.hpp"

namespace relay::cli {
namespace {

// An absent option and one that does not parse both come out as 0, which leaves that limit off.
std::uint64_t countOption(const std::optional<std::string>& value) {
  return value ? parseCount(*value).value_or(0) : 0;
}

std::uint64_t rateOption(const std::optional<std::string>& value) {
  return value ? parseByteRate(*value).value_or(0) : 0;
}

}  // namespace

ServerConfig serverConfigFromOptions(const CommandLine& line) {
  ServerConfig config;
  config.limits.connections = countOption(line.maxConnections);
  config.limits.handshakesPerAddress = countOption(line.maxHandshakesPerIp);
  config.limits.roomsPerAddress = countOption(line.maxRoomsPerIp);
  config.limits.connectionsPerAddress = countOption(line.maxConnectionsPerIp);
  config.rates.perPair = rateOption(line.pairRate);
  config.rates.total = rateOption(line.totalRate);
  if (line.proxyProtocol) config.proxySources = ProxySources::parse(*line.proxyProtocol).first;
  return config;
}

std::optional<std::uint64_t> drainSeconds(const CommandLine& line) {
  if (!line.drain) return std::nullopt;
  const auto seconds = parseCount(*line.drain);
  // A count above maxDrainSeconds is cut down to it. Text that does not parse gives the same
  // nullopt as no option, and the signal task then exits without a drain.
  return seconds ? std::optional(std::min(*seconds, maxDrainSeconds)) : std::nullopt;
}

void addRelayCollectors(metrics::Registry& registry, std::shared_ptr<const Server> server) {
  registry.add([server](metrics::Exposition& out) {
    metrics::collectRelay(out, server->figures());
    metrics::collectBuildInfo(out, settings::Version);
  });
  registry.add(metrics::collectProcess);
}

std::unique_ptr<metrics::Endpoint> startMetricsEndpoint(metrics::Registry& registry,
                                                        std::shared_ptr<Server> server,
                                                        const CommandLine& line, int inheritedFd) {
  const auto& addr = line.metrics;
  if (!addr) {
    if (inheritedFd >= 0) ::close(inheritedFd);
    return nullptr;
  }
  // Read through the same function as the server's own configuration, so readiness is judged
  // against the number the server was given.
  const auto limit = serverConfigFromOptions(line).limits.connections;
  // Both callbacks ask the server afresh when called; the second is true only while the remaining
  // budget is exactly 0.
  auto readiness = std::make_shared<metrics::Readiness>(
      [server, limit] {
        return metrics::Readiness::Capacity{server->figures().connectionsOpen, limit};
      },
      [server] { return server->figures().budgetRemaining == std::uint64_t{0}; });
  registry.add([readiness](metrics::Exposition& out) { collectReadiness(out, *readiness); });
  const auto live = [server](std::chrono::milliseconds within) { return server->settle(within); };
  auto endpoint = std::make_unique<metrics::Endpoint>(registry, metrics::EndpointTimings{},
                                                      metrics::Probes{live, readiness});
  // An inherited listener is already open, so the address then serves for the messages alone.
  if (Error error = inheritedFd >= 0 ? endpoint->adopt(inheritedFd) : endpoint->listen(*addr)) {
    log::fatal(fmt::format("Metrics error: listen {}: {}", *addr, error.message()));
  }
  log::printf("Metrics and health on http://{}/metrics and /healthz", *addr);
  endpoint->start();
  return endpoint;
}

void drainAndExit(int sig, std::uint64_t seconds, Server& server, metrics::Endpoint* endpoint,
                  const std::function<void()>& stopServices,
                  const std::function<void()>& beforeExit, const DrainTimings& timings) {
  log::printf("Received signal {}, draining {} pairs for up to {} s...", signalName(sig),
              server.Stats().first, seconds);
  server.drain();
  if (endpoint != nullptr) endpoint->setDraining();
  stopServices();

  auto& signals = SignalQueue::instance();
  const auto pairsLeft = [&server] { return server.Stats().first > 0; };
  const auto lingering = [&server] { return server.figures().socketsLingering > 0; };
  // False when a second signal cut the wait short.
  const auto waitWhile = [&](const auto& busy, std::chrono::steady_clock::time_point until) {
    // The wait for a signal doubles as the sleep between checks, so a second signal is noticed
    // without waiting out the poll. Running out of time also returns true: the result says that no
    // second signal came, not that the work is finished.
    while (busy() && std::chrono::steady_clock::now() < until) {
      if (const auto second = signals.waitFor(timings.poll)) {
        log::printf("Received signal {}, shutting down...", signalName(*second));
        return false;
      }
    }
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  // Capped: a time point a few hundred years ahead overflows the clock.
  const auto limit = std::chrono::seconds(std::min(seconds, maxDrainSeconds));
  bool patient = waitWhile(pairsLeft, start + limit);
  // Pairs are counted again because the wait may have ended on the deadline. With 30 seconds and
  // the default grace of 2 s, the three waits take about 34 s at most; a second signal skips the
  // ones still to come.
  if (patient && pairsLeft()) {
    server.endPairs();
    patient = waitWhile(pairsLeft, std::chrono::steady_clock::now() + timings.endGrace);
  }
  // What the last pairs relayed reaches their peers before the exit would
  // reset the sockets still waiting for its acknowledgement.
  if (patient) waitWhile(lingering, std::chrono::steady_clock::now() + timings.endGrace);
  // The files stay when the PID file names another running server, which still needs them to be
  // found.
  if (otherServerInPidFile() == 0) removePid();
  // The done lines of the last pairs are logged and written before the exit.
  server.settle(timings.endGrace);
  if (beforeExit) beforeExit();
  log::flush(log::exitFlushLimit);
  // At once, as without a drain: no destructor may race the event loops.
  ::_exit(0);
}

}  // namespace relay::cli
