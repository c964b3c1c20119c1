// Daemon control: start, stop, restart and status through the PID and state
// files and process signals. There is no other channel to a running server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"
#include "daemon/signals.hpp"
#include "daemon/start_watch.hpp"

namespace relay::cli {

using namespace std::chrono_literals;

struct DaemonTimings {
  // "stop" asks whether the server is gone this often, this many times, then kills it.
  std::chrono::milliseconds stopPoll = 100ms;
  int stopPolls = 30;
  std::chrono::milliseconds afterKill = 100ms;
  // "restart" waits this long between its stop and its start.
  std::chrono::milliseconds restartPause = 500ms;
  // "start" waits this long at most for its daemon to listen.
  daemon::StartWatchTimings startWatch = {};
};

// How often "stop" polls a server started with drainSeconds of drain (capped
// at the longest drain accepted) before it kills it.
std::int64_t stopPolls(const DaemonTimings& timings, std::uint64_t drainSeconds);

// True when pid names a live process that this process may signal and that
// runs this program's executable. A PID reused by an unrelated process after
// the server died counts as not running, so it is never signalled.
bool isProcessRunning(std::int64_t pid);

// The PID in the PID file when it names a running server other than this
// process (a daemon beside a foreground server), else 0. Such a server owns
// the PID and state files: this process must leave them alone.
std::int64_t otherServerInPidFile();

// Arguments after argument 0 that "start" gives the daemon: the listen
// address always, the pool and public address when they differ from the
// defaults, then each extra option given as "--name=value" in table order.
std::vector<std::string> daemonArgs(const CommandLine& line);

// Runs the server of the settings in this process, and does not return. The
// process layer's: the program's main hands it to dispatch.
using ServerRunner = void (*)(const Settings& settings);

// Ends the process with status 1 on a failure, a daemon that ends while
// "start" waits for it to listen included. With -f, runs the server here.
void startServer(ServerRunner runServer, const Settings& settings,
                 const DaemonTimings& timings = {});
void stopServer(const DaemonTimings& timings = {});
void restartServer(ServerRunner runServer, const Settings& settings,
                   const DaemonTimings& timings = {});
void showStatus();

// Adds SIGTERM to the signals the queue receives.
void registerExtraSignals(daemon::SignalQueue& queue);

}  // namespace relay::cli
