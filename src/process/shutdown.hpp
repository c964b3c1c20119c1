// The end of a running server on SIGINT or SIGTERM, on the control loop: at
// once, or with --drain after its pairs have run their course.
//
// Without a drain: stops pool registration and cluster upkeep, saves the
// budget, removes the PID and state files and exits 0. With one: logs the
// drain, closes the listener and the waiting rooms, stops those services
// (the metrics endpoint serves on, showing the drain), lets
// pairs run until they end or the drain time passes, ends the rest, then
// exits the same way. A second signal during a drain exits at once (its
// files saved and removed all the same).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "process/services.hpp"
#include "relay/server.hpp"
#include "runtime/asio.hpp"

namespace relay::process {

using namespace std::chrono_literals;

struct DrainTimings {
  // How often a drain looks whether its pairs have ended.
  std::chrono::milliseconds poll = 50ms;
  // How long ended pairs get to close before the process exits.
  std::chrono::milliseconds endGrace = 2s;
};

// What the end touches; every part outlives the process.
struct ShutdownParts {
  Server& server;
  // Tells the health checks that the relay drains (nothing without --metrics).
  std::function<void()> showDraining;
  Services& services;
  // The last thing before the exit: writes the budget's usage.
  std::function<void()> saveBudget;
};

// Catches SIGINT and SIGTERM from now on; the first ends the process, with
// a drain of drainSeconds when given.
void watchStopSignals(asio::io_context& loop, ShutdownParts parts,
                      std::optional<std::uint64_t> drainSeconds, DrainTimings timings = {});

}  // namespace relay::process
