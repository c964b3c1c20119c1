// Every timing constant of relay-cat, with the values it runs with.
#pragma once

#include <chrono>

namespace relay::client {

using namespace std::chrono_literals;

struct Timings {
  // Each reply of the handshake before "paired" ("ok", "auth-required",
  // "assigned:..."), and each request written.
  std::chrono::milliseconds handshake = 10s;
  // How often the progress line is redrawn.
  std::chrono::milliseconds progressPeriod = 250ms;
  // TCP keep-alive on the connection to the relay, so that a path that dies
  // silently ends the session instead of hanging it.
  std::chrono::seconds keepAliveIdle = 30s;
  std::chrono::seconds keepAliveInterval = 15s;
  int keepAliveProbes = 9;
};

}  // namespace relay::client
