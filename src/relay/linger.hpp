// Closing a connection without throwing away what was written to it.
//
// Closing a socket whose input is unread makes the kernel answer with a
// reset, which discards everything still queued towards the peer. A
// lingering close shuts down the sending side instead (the peer gets the
// queued bytes, then end of stream) and closes only once the peer has
// acknowledged every byte, or a time limit has passed. The input is left
// unread, so a peer still sending learns from the reset that what it sent
// after the end went nowhere.
#pragma once

#include <chrono>
#include <cstdint>

#include "relay/asio.hpp"
#include "relay/counters.hpp"
#include "relay/timings.hpp"

namespace relay {

// The most sockets one event loop lets linger at once; beyond it a socket
// closes at once, as if it had nothing unread.
inline constexpr std::uint64_t lingeringPerLoop = 1024;

// Closes socket, at once when its input has ended or failed, else lingering
// for at most timings.linger. Cancels the socket's pending waits first, as
// closing would. Runs on the socket's loop, whose counters these are.
void closeLingering(tcp::socket socket, const Timings& timings, LoopCounters& counters);

}  // namespace relay
