// Forwarding between the two connections of a pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "relay/asio.hpp"
#include "relay/timings.hpp"

namespace relay {

// Copies bytes both ways, unchanged and in order, until either side ends, a
// read or write fails, or the whole pair has been idle for the idle limit.
// Then closes first, then second, logs the byte counts and calls done. Every
// forwarded chunk is added to total as it goes.
//
// Returns at once: the pair owns both sockets from here on and runs on their
// (single-threaded) executor, without a coroutine frame of its own, so that
// an idle pair costs little memory. total and timings must outlive it.
void pipe(tcp::socket first, tcp::socket second, std::string room, std::atomic<std::int64_t>& total,
          const Timings& timings, std::function<void()> done);

}  // namespace relay
