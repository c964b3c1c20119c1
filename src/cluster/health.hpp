// Health of the other relays of a cluster: a TCP connect that sends nothing,
// and what a run of outcomes makes of a relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <vector>

#include "common/error.hpp"
#include "runtime/asio.hpp"

namespace relay {

enum class PeerState {
  unknown,    // not yet reached, nor failed often enough to count as down
  healthy,    // reached by the last probe, or failed only once since
  unhealthy,  // failed twice or more in a row
};

struct PeerHealth {
  PeerState state = PeerState::unknown;
  int failuresInRow = 0;
};

// One success makes a relay healthy; two failures in a row make it unhealthy.
PeerHealth afterProbe(PeerHealth health, bool reached);

// Probes under way at once, however many targets a round has.
inline constexpr std::size_t probesAtOnce = 16;

// Connects to each target, probesAtOnce at a time, trying its addresses in order, and
// closes each connection at once without sending: the relays' handshake logs
// nothing for a client that simply goes away. A target counts as reached when
// one of its addresses accepts within limit. Blocks the calling thread; a stop
// request ends every attempt at once, as a failure.
std::vector<Error> probeAll(const std::vector<std::vector<tcp::endpoint>>& targets,
                            std::chrono::milliseconds limit, std::stop_token stop = {});

}  // namespace relay
