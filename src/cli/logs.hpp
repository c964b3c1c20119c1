// The log viewer: "tail -f -n 50" of the daemon's log file until interrupted.
#pragma once

namespace relay::cli {

void showLogs();

}  // namespace relay::cli
