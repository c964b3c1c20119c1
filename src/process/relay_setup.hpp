// What the options of a public relay add to start-up: admission and rate
// limits for the server and its metrics endpoint. Every option is off unless
// given; its value was parsed and checked before start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/options.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/registry.hpp"
#include "relay/server.hpp"

namespace relay::process {

// The limits given by --max-connections, --max-rooms-per-ip,
// --max-handshakes-per-ip, --pair-rate, --total-rate and --proxy-protocol.
ServerConfig serverConfigFromSettings(const cli::Settings& settings);

// The budget's file in the work directory.
std::string getBudgetFile();

// The metrics families of this process: the relay's, its build and the
// process figures. Other units add their collectors to the same registry.
void addRelayCollectors(metrics::Registry& registry, std::shared_ptr<const Server> server);

// Opens the endpoint of --metrics, for the caller to start, its /livez probing the
// server's event loops and its /readyz (and relay_ready, added to the
// registry) judging the server's open connections against
// --max-connections; nothing when not given. The endpoint serves on
// inheritedFd, the listener of a process this one takes over from, when
// that is not -1 (it is closed when there is no endpoint). Ends the process
// through the log's fatal path when it cannot listen.
std::unique_ptr<metrics::Endpoint> openMetricsEndpoint(metrics::Registry& registry,
                                                       std::shared_ptr<Server> server,
                                                       const cli::Settings& settings,
                                                       int inheritedFd = -1);

}  // namespace relay::process
