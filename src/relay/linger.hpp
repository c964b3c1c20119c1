// Closing a connection without throwing away what was written to it.
//
// Closing a socket whose input is unread makes the kernel answer with a
// reset, which discards everything still queued towards the peer. A
// lingering close waits until the peer has acknowledged every byte, or a
// time limit has passed, and only then closes. The bytes then sit in the
// peer's kernel and stay readable after the reset. Nothing is shut down
// before: an end of stream would tell a peer still sending that all went
// well, while the reset tells it that what it sent after the end went
// nowhere. A peer with nothing unread gets the usual end of stream.
#pragma once

#include <chrono>
#include <cstdint>

#include "relay/counters.hpp"
#include "runtime/asio.hpp"
#include "runtime/timings.hpp"

namespace relay {

// The most sockets one event loop lets linger at once; beyond it a socket
// closes at once, as if it had nothing unread.
inline constexpr std::uint64_t lingeringPerLoop = 1024;

// Closes socket, at once when its input has ended or failed or the peer has
// acknowledged everything, else lingering for at most timings.linger.
// Cancels the socket's pending waits first, as closing would. Runs on the
// socket's loop, whose counters these are. inputEnded: the caller has seen
// the input end or fail, so there is no need to look.
void closeLingering(tcp::socket socket, const Timings& timings, LoopCounters& counters,
                    bool inputEnded = false);

}  // namespace relay
