// What became of a daemon that "start" has just spawned: it listens, it has
// ended, or it is still on its way. The front end sees only the daemon's
// log and the end of its own child process; there is no other channel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay::daemon {

using namespace std::chrono_literals;

struct StartWatchTimings {
  // The longest wait for the listener; a daemon still alive then is slow,
  // not failed.
  std::chrono::milliseconds wait = 2s;
  // How often the log is read meanwhile (the daemon's end wakes the wait at once).
  std::chrono::milliseconds logPoll = 20ms;
};

struct StartOutcome {
  enum class Kind { listening, ended, starting };
  Kind kind = Kind::starting;
  int waitStatus = 0;          // when ended
  std::string lastLogMessage;  // when ended: the daemon's last log line, header removed
};

// Watches child, whose log lines are appended to logFile from logOffset on.
// An ended child is reaped.
StartOutcome watchStart(pid_t child, const std::string& logFile, std::uintmax_t logOffset,
                        const StartWatchTimings& timings);

// The message of the last complete line of text, without the log's date and
// time header; empty when there is no line.
std::string lastLogMessage(std::string_view text);

// One line for a daemon that ended at start-up.
std::string endedAtStartLine(const StartOutcome& outcome);

}  // namespace relay::daemon
