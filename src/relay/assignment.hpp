// The answer to an assignment request: the relay of the cluster that serves
// a key, or why there is none.
#pragma once

#include <chrono>
#include <string>

#include "relay/conn.hpp"
#include "relay/counters.hpp"
#include "runtime/asio.hpp"

namespace relay {

class Cluster;

// Answers within the deadline, counts and logs the outcome, and closes the
// connection. cluster: none when the relay runs without one.
awaitable<void> answerAssignment(Conn conn, std::string key, std::string remote,
                                 const Cluster* cluster, LoopCounters& counters,
                                 std::chrono::milliseconds deadline);

}  // namespace relay
