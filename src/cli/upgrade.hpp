// The command "upgrade": asks the running server for a live upgrade with
// SIGUSR2 and reports the outcome, which the old process sends to each
// requester as a datagram and also leaves in the work directory when it can.
// How a server upgrades is the process layer's (src/process/upgrade_watcher)
// and the new process's (src/upgrade/successor).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

// The command "upgrade": asks the server in the PID file to upgrade and
// waits for the outcome. Returns the exit status.
int upgradeServer(const UpgradeTimings& timings = {});

}  // namespace relay::cli
