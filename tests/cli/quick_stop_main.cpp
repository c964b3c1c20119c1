// relay-server with short daemon timings: "stop" polls every 20 ms, five
// times, before it kills; "restart" pauses 20 ms. "start" waits a minute at
// most for its daemon to listen or end, so that no start seems slow on a
// loaded machine.
#include <csignal>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/daemon.hpp"
#include "cli/dispatch.hpp"
#include "http/http.hpp"
#include "process/launch.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  std::signal(SIGPIPE, SIG_IGN);  // as relay-server's own main
  (void)relay::http::globalInit();
  relay::cli::setArgs(std::vector<std::string>(argv, argv + argc));
  return relay::cli::dispatch(relay::process::runServer,
                              relay::cli::DaemonTimings{.stopPoll = 20ms,
                                                        .stopPolls = 5,
                                                        .afterKill = 20ms,
                                                        .restartPause = 20ms,
                                                        .startWatch = {.wait = 1min}});
}
