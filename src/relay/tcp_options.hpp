// The TCP settings the relay and relay-cat give their connections.
#pragma once

#include <chrono>

namespace relay {

// Keep-alive probes, so that a path that dies silently ends the connection.
struct TcpKeepAlive {
  std::chrono::seconds idle{30};      // quiet time before the first probe
  std::chrono::seconds interval{15};  // between probes
  int probes = 9;                     // unanswered probes that end the connection
};

// No write coalescing, and keep-alive with these timings, on a connected
// socket or a listening one (Linux hands its settings to the sockets it
// accepts). A setting the system refuses stays at its default.
void setNoDelayAndKeepAlive(int fd, const TcpKeepAlive& keepAlive);

}  // namespace relay
