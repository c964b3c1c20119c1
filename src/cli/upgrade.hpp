// Live upgrade: a running server starts the executable found at the path it
// was started from, with its own arguments, and hands its listeners and
// every connection to that new process over a channel (an AF_UNIX
// SOCK_SEQPACKET socket whose descriptor the new process finds in
// RELAY_UPGRADE_FD), then exits. SIGUSR2 asks for it; "relay-server
// upgrade" sends that signal and reports the outcome, which the old process
// sends to each requester as a datagram and also leaves in the work
// directory when it can.
//
// The conversation: the new process says "hello <its PID>"; the old one
// answers "welcome" with its PID and public address, and the metrics
// listener when it has one; then Server::handOver meets Server::takeOver;
// last the new process, its PID file written, says "done".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "metrics/endpoint.hpp"
#include "relay/server.hpp"

namespace relay::cli {

using namespace std::chrono_literals;

struct UpgradeTimings {
  // How long the old process waits for the new one's hello.
  std::chrono::milliseconds hello = 10s;
  // How long the hand-over may take, and the new process's "done" after it.
  std::chrono::milliseconds handOver = 10s;
  std::chrono::milliseconds done = 5s;
  // How long the new process waits for the old one's welcome.
  std::chrono::milliseconds welcome = 10s;
  // How long "upgrade" waits for the outcome, and how often it looks.
  std::chrono::milliseconds command = 60s;
  std::chrono::milliseconds commandPoll = 100ms;
};

// The outcome an upgrade leaves for "relay-server upgrade" to read.
inline constexpr std::string_view upgradeResultFileName = "relay-server.upgrade";
std::string getUpgradeResultFile();

// The environment variable that tells a new process its channel's number.
inline constexpr std::string_view upgradeChannelVariable = "RELAY_UPGRADE_FD";

// Start of a server process: remembers the executable's path for a later
// upgrade and catches SIGUSR2 from now on, keeping requests until
// watchForUpgrades runs.
void prepareForUpgrades();

// Whether this process was started to take over from a running server: the
// environment names a channel it holds.
bool isTakingOver();

// The channel this process was given by a server it takes over from,
// removed from the environment; nothing for a server started afresh.
std::optional<int> inheritedUpgradeChannel();

// What the new process learns from the old one before the hand-over.
struct Welcome {
  std::int64_t oldPid = 0;
  std::string publicAddr;
  int metricsFd = -1;  // this process's from now on; -1 when none came
};

// New process: says hello and waits for the welcome.
std::pair<Welcome, Error> greetOldProcess(int channel, std::chrono::milliseconds limit);

// New process, once it has taken over and written its PID file: tells the
// old process it may go, and closes the channel.
void confirmUpgrade(int channel);

// What the old process stops once a new one has taken over. Nothing it
// holds is deregistered: the new process registers the same things.
struct UpgradeServices {
  std::shared_ptr<Server> server;
  std::string publicAddr;
  metrics::Endpoint* endpoint = nullptr;
  std::function<void()> stopServices;
  // Just before the new process is welcomed, which it awaits before it
  // reads its files: writes what they must hold by then.
  std::function<void()> saveFiles;
};

// Old process, once it serves: runs an upgrade for each SIGUSR2, one at a
// time (a request during one joins it and hears its outcome). On success it stops
// the services and ends the process with status 0; on failure it logs
// "Upgrade failed: <reason>" and the server goes on as before.
void watchForUpgrades(UpgradeServices services, UpgradeTimings timings = {});

// The command "upgrade": asks the server in the PID file to upgrade and
// waits for the outcome. Returns the exit status.
int upgradeServer(const UpgradeTimings& timings = {});

}  // namespace relay::cli
