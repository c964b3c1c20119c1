#include "process/relay_setup.hpp"

#include <unistd.h>

#include <algorithm>

#include "cli/options.hpp"
#include "cli/workdir.hpp"
#include "common/log.hpp"
#include "metrics/process.hpp"
#include "metrics/relay_metrics.hpp"
#include "relay/budget_store.hpp"
#include "settings.hpp"

namespace relay::process {
namespace {

std::uint64_t countOption(const std::optional<std::string>& value) {
  return value ? cli::parseCount(*value).value_or(0) : 0;
}

std::uint64_t rateOption(const std::optional<std::string>& value) {
  return value ? cli::parseByteRate(*value).value_or(0) : 0;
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
  const auto seconds = cli::parseCount(*line.drain);
  return seconds ? std::optional(std::min(*seconds, cli::maxDrainSeconds)) : std::nullopt;
}

void addRelayCollectors(metrics::Registry& registry, std::shared_ptr<const Server> server) {
  registry.add([server](metrics::Exposition& out) {
    metrics::collectRelay(out, server->figures());
    metrics::collectBuildInfo(out, settings::Version);
  });
  registry.add(metrics::collectProcess);
}

std::unique_ptr<metrics::Endpoint> openMetricsEndpoint(metrics::Registry& registry,
                                                       std::shared_ptr<Server> server,
                                                       const CommandLine& line, int inheritedFd) {
  const auto& addr = line.metrics;
  if (!addr) {
    if (inheritedFd >= 0) ::close(inheritedFd);
    return nullptr;
  }
  const auto limit = serverConfigFromOptions(line).limits.connections;
  auto readiness = std::make_shared<metrics::Readiness>(
      [server, limit] {
        return metrics::Readiness::Capacity{server->figures().connectionsOpen, limit};
      },
      [server] { return server->figures().budgetRemaining == std::uint64_t{0}; });
  registry.add([readiness](metrics::Exposition& out) { collectReadiness(out, *readiness); });
  const auto live = [server](std::chrono::milliseconds within) { return server->settle(within); };
  auto endpoint = std::make_unique<metrics::Endpoint>(registry, metrics::EndpointTimings{},
                                                      metrics::Probes{live, readiness});
  if (Error error = inheritedFd >= 0 ? endpoint->adopt(inheritedFd) : endpoint->listen(*addr)) {
    log::fatal(fmt::format("Metrics error: listen {}: {}", *addr, error.message()));
  }
  log::printf("Metrics and health on http://{}/metrics and /healthz", *addr);
  return endpoint;
}

BudgetLimits budgetLimitsFromOptions(const CommandLine& line) {
  BudgetLimits limits;
  if (line.budget) limits.total = parseBudget(*line.budget).value_or(BudgetCap{});
  if (line.budgetPerIp) limits.perSource = parseBudget(*line.budgetPerIp).value_or(BudgetCap{});
  return limits;
}

std::string getBudgetFile() { return cli::joinPath(cli::getWorkDir(), budgetFileName); }

}  // namespace relay::process
