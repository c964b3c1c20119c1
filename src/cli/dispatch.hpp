// Selects the handler for the command word (argument 1) of the argument list.
#pragma once

#include "cli/daemon.hpp"

namespace relay::cli {

// The exit status when the handler returns; some handlers end the process
// themselves. timings govern "stop" and "restart".
int dispatch(const DaemonTimings& timings = {});

}  // namespace relay::cli
