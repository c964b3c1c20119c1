#include <csignal>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/dispatch.hpp"
#include "http/http.hpp"
#include "process/launch.hpp"

int main(int argc, char** argv) {
  // Forwarding splices into sockets, which raises SIGPIPE when the peer has
  // gone; the error return is all the relay needs.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists. A failure needs no word here: every later
  // exchange then fails and reports its own error where it is logged.
  (void)relay::http::globalInit();
  relay::cli::setArgs(std::vector<std::string>(argv, argv + argc));
  return relay::cli::dispatch(relay::process::runServer);
}
