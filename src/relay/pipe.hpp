// Forwarding between the two connections of a pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "relay/asio.hpp"
#include "relay/timings.hpp"

namespace relay {

// Copies bytes both ways, unchanged and in order, until either side ends, a
// read or write fails, or the whole pair has been idle for the idle limit.
// Then closes first, then second, logs the byte counts and returns. Every
// forwarded chunk is added to total as it goes.
//
// Both sockets must belong to the calling coroutine's (single-threaded)
// executor.
awaitable<void> pipe(tcp::socket& first, tcp::socket& second, const std::string& room,
                     std::atomic<std::int64_t>& total, const Timings& timings);

}  // namespace relay
