// The server's life in this process, for "run" and "start -f"; a daemon
// started by "start" runs it too, and so does a new process of a live
// upgrade, which takes over from the old one instead of starting afresh.
#pragma once

#include "cli/options.hpp"

namespace relay::process {

// Does not return: the process ends through a stop signal (status 0), an
// upgrade that succeeded (status 0) or the fatal path (status 1).
[[noreturn]] void runServer(const cli::Settings& settings);

}  // namespace relay::process
