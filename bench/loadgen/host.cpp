// Serves the relay core on the address given as the first argument, with the
// production timings, so the benchmarks can run it without the front end.
// A second argument sets the number of event loops (default: one per core),
// so that a many-core host can measure what a two-core one would.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "relay/server.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: relay-bench-host host:port [loops]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // as relay-server's main
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto loops = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0U;
  auto server = relay::NewServer(argv[1], relay::ServerConfig(relay::Timings{}, loops));
  if (auto error = server->Run()) relay::log::fatal(error.message());
  return 0;
}
