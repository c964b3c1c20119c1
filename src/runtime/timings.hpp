// Every timing constant of the relay core, with the production values as
// defaults, and the clock they are measured on. Tests shorten them, and may
// give a virtual clock, through ServerConfig.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "runtime/clock.hpp"

namespace relay {

using namespace std::chrono_literals;

struct Timings {
  // Each handshake read, the "auth-required", "ok" and "paired" writes.
  std::chrono::milliseconds handshake = 10s;
  // Keep-alive byte to a waiting first client, and the deadline of its write.
  std::chrono::milliseconds keepAlivePeriod = 3s;
  std::chrono::milliseconds keepAliveWrite = 5s;
  // How long a first client may wait for its partner.
  std::chrono::milliseconds roomTTL = 10800s;
  // Forwarding: deadline of every read and of every write, and the idle limit
  // of a whole pair (checked when a read times out).
  std::chrono::milliseconds forwardRead = 60s;
  std::chrono::milliseconds forwardWrite = 600s;
  std::chrono::milliseconds idleLimit = 600s;
  // The longest a socket of an ended pair waits for the peer to acknowledge
  // what was written to it before it closes (a close with unread input is a
  // reset, which would discard it), and how often it looks.
  std::chrono::milliseconds linger = 3s;
  std::chrono::milliseconds lingerPoll = 20ms;
  // Live upgrade: how long the new process waits for each message of the old
  // one (the old one's limit is handOver's argument).
  std::chrono::milliseconds handOverStep = 10s;
  // Password guessing, with a password set: an address may make `failures`
  // wrong guesses within `window`; one more locks it out of password
  // attempts for `lockout`. At most `addresses` addresses are remembered;
  // past that, the one whose last attempt is the oldest is forgotten.
  struct PasswordGuesses {
    std::uint32_t failures = 5;
    std::chrono::milliseconds window = 60s;
    std::chrono::milliseconds lockout = 300s;
    std::size_t addresses = 10000;
  } guesses;
  // The monotonic clock by default.
  RelayClock clock;
};

// The upkeep of a cluster's healthy list.
struct ClusterTimings {
  // Peers named by DNS are looked up again this often.
  std::chrono::milliseconds rediscover = 30s;
  // Every peer is probed this often; a probe's connect may take this long.
  std::chrono::milliseconds probePeriod = 10s;
  std::chrono::milliseconds probeConnect = 2s;
  // A detected public address is detected again this often.
  std::chrono::milliseconds selfAddrCheck = 600s;
};

}  // namespace relay
