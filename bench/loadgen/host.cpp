// Serves the relay core on the address given as the only argument, with the
// production timings, so the benchmarks can run it without the front end.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "common/log.hpp"
#include "relay/server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: relay-bench-host host:port\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // as relay-server's main
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto server = relay::NewServer(argv[1]);
  if (auto error = server->Run()) relay::log::fatal(error.message());
  return 0;
}
