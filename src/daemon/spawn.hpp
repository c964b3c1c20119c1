// Starting a program with posix_spawn: the one place that sets up which
// descriptors it gets, which signals it starts with, and where it runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace relay::daemon {

enum class ChildSignals {
  // Every signal at its default action and none blocked: a server started
  // from a process that catches or blocks some must still stop on them.
  allDefault,
  // SIGPIPE at its default action (this program ignores it), the rest as
  // inherited.
  pipeDefault,
};

struct SpawnSetup {
  std::string program = {};  // a path, or a name looked up in PATH when searchPath
  bool searchPath = false;
  std::vector<std::string> arguments = {};  // argument 0 first
  // The child's environment; this process's when none is given.
  std::optional<std::vector<std::string>> environment = {};
  bool stdinFromDevNull = false;
  // Each {from, to}: the child finds from as descriptor to.
  std::vector<std::pair<int, int>> descriptors = {};
  // Every descriptor from this number up is closed in the child; -1 for none.
  int closeFrom = -1;
  std::string workDir = {};  // empty: this process's
  bool newSession = false;
  ChildSignals signals = ChildSignals::allDefault;
};

// The child's PID, or the error of posix_spawn.
std::pair<pid_t, Error> spawnProcess(const SpawnSetup& setup);

}  // namespace relay::daemon
