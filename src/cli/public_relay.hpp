// What the options of a public relay add to start-up: admission and rate
// limits for the server, the metrics endpoint, and the drain on a signal.
// Every option is off unless given; values were checked before start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "cli/options.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/registry.hpp"
#include "relay/server.hpp"

namespace relay::cli {

using namespace std::chrono_literals;

struct DrainTimings {
  // How often a drain looks whether its pairs have ended.
  std::chrono::milliseconds poll = 50ms;
  // How long ended pairs get to close before the process exits.
  std::chrono::milliseconds endGrace = 2s;
};

// The limits given by --max-connections, --max-rooms-per-ip,
// --max-handshakes-per-ip, --pair-rate and --total-rate.
ServerConfig serverConfigFromOptions(const CommandLine& line);

// --drain in seconds, when given.
std::optional<std::uint64_t> drainSeconds(const CommandLine& line);

// The metrics families of this process: the relay's, its build and the
// process figures. Other units add their collectors to the same registry.
void addRelayCollectors(metrics::Registry& registry, std::shared_ptr<const Server> server);

// Opens the endpoint of --metrics and serves it, its /livez probing the
// server's event loops and its /readyz (and relay_ready, added to the
// registry) judging the server's open connections against
// --max-connections; nothing when not given. The endpoint serves on
// inheritedFd, the listener of a process this one takes over from, when
// that is not -1 (it is closed when there is no endpoint). Ends the process
// through the log's fatal path when it cannot listen.
std::unique_ptr<metrics::Endpoint> startMetricsEndpoint(metrics::Registry& registry,
                                                        std::shared_ptr<Server> server,
                                                        const CommandLine& line,
                                                        int inheritedFd = -1);

// The signal task of a relay with a drain: logs the drain, closes the
// listener and the waiting rooms, stops pool registration and cluster
// upkeep (stopServices), lets pairs run until
// they end or the drain time passes, then ends the rest, removes the PID
// and state files, calls beforeExit and exits 0. A second signal exits at
// once, after beforeExit too.
[[noreturn]] void drainAndExit(int sig, std::uint64_t seconds, Server& server,
                               metrics::Endpoint* endpoint,
                               const std::function<void()>& stopServices,
                               const std::function<void()>& beforeExit,
                               const DrainTimings& timings = {});

}  // namespace relay::cli
