// Selects the command of the command word (argument 1) of the argument list.
#pragma once

#include "cli/daemon.hpp"

namespace relay::cli {

// The exit status when the command returns; some commands end the process
// themselves. runServer runs the server in this process ("run", "start -f",
// a new process of an upgrade); timings govern "stop" and "restart".
int dispatch(ServerRunner runServer, const DaemonTimings& timings = {});

}  // namespace relay::cli
