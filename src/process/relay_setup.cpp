/*
 * Turns the settings into the server's limits and builds the metrics side around a server:
 * collectors in a registry, and an endpoint with its probes. The lambdas share ownership of the
 * server, so it lives at least as long as they do, and they read its figures when called rather
 * than when registered. A listener inherited from an old process is either adopted by the endpoint
 * or closed.
 */
#include "process/relay_setup.hpp"

#include <unistd.h>

#include "common/log.hpp"
#include "daemon/workdir.hpp"
#include "metrics/process.hpp"
#include "metrics/relay_metrics.hpp"
#include "policy/budget_store.hpp"
#include "settings.hpp"

namespace relay::process {
ServerConfig serverConfigFromSettings(const cli::Settings& settings) {
  ServerConfig config;
  config.limits.connections = settings.maxConnections;
  config.limits.handshakesPerAddress = settings.maxHandshakesPerIp;
  config.limits.roomsPerAddress = settings.maxRoomsPerIp;
  config.limits.connectionsPerAddress = settings.maxConnectionsPerIp;
  config.rates.perPair = settings.pairRate;
  config.rates.total = settings.totalRate;
  config.proxySources = settings.proxySources;
  return config;
}

std::string getBudgetFile() { return daemon::joinPath(daemon::getWorkDir(), budgetFileName); }

void addRelayCollectors(metrics::Registry& registry, std::shared_ptr<const Server> server) {
  registry.add([server](metrics::Exposition& out) {
    metrics::collectRelay(out, server->figures());
    metrics::collectBuildInfo(out, settings::Version);
  });
  registry.add(metrics::collectProcess);
}

std::unique_ptr<metrics::Endpoint> openMetricsEndpoint(metrics::Registry& registry,
                                                       std::shared_ptr<Server> server,
                                                       const cli::Settings& settings,
                                                       int inheritedFd) {
  const auto& addr = settings.metrics;
  if (!addr) {
    // Left open without an endpoint, the listener would still let clients connect, and nothing
    // would answer them.
    if (inheritedFd >= 0) ::close(inheritedFd);
    return nullptr;
  }
  const auto limit = settings.maxConnections;
  // One object serves both the collector and the probes, so relay_ready and /readyz judge by the
  // same rules. Its second function reports a spent budget, which means exactly zero remaining.
  auto readiness = std::make_shared<metrics::Readiness>(
      [server, limit] {
        return metrics::Readiness::Capacity{server->figures().connectionsOpen, limit};
      },
      [server] { return server->figures().budgetRemaining == std::uint64_t{0}; });
  registry.add([readiness](metrics::Exposition& out) { collectReadiness(out, *readiness); });
  const auto live = [server](std::chrono::milliseconds within) { return server->settle(within); };
  auto endpoint = std::make_unique<metrics::Endpoint>(registry, metrics::EndpointTimings{},
                                                      metrics::Probes{live, readiness});
  // With an inherited listener nothing is bound here, and the address serves only for the
  // messages.
  if (Error error = inheritedFd >= 0 ? endpoint->adopt(inheritedFd) : endpoint->listen(*addr)) {
    log::fatal(fmt::format("Metrics error: listen {}: {}", *addr, error.message()));
  }
  log::printf("Metrics and health on http://{}/metrics and /healthz", *addr);
  return endpoint;
}

}  // namespace relay::process
