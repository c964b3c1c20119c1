// The new process's half of a live upgrade: it finds the channel the old
// process gave it, says hello, hears the welcome, and once it serves says
// "done". The old process's half is the upgrade watcher of the process layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace relay::upgrade {

// The environment variable that tells a new process its channel's number.
inline constexpr std::string_view channelVariable = "RELAY_UPGRADE_FD";

// Whether this process was started to take over from a running server: the
// environment names a channel it holds.
bool isTakingOver();

// The channel this process was given by a server it takes over from,
// removed from the environment; nothing for a server started afresh.
std::optional<int> inheritedChannel();

// What the new process learns from the old one before the hand-over.
struct Welcome {
  std::int64_t oldPid = 0;
  std::string publicAddr;
  int metricsFd = -1;  // this process's from now on; -1 when none came
};

// The welcome's text, as the old process sends it.
std::string welcomeText(std::int64_t oldPid, std::string_view publicAddr);

// New process: says hello and waits for the welcome.
std::pair<Welcome, Error> greetOldProcess(int channel, std::chrono::milliseconds limit);

// New process, once it has taken over and written its PID file: tells the
// old process it may go, and closes the channel.
void confirmTakeOver(int channel);

}  // namespace relay::upgrade
