// A listening socket that several loops accept from, each through a
// descriptor of its own, woken one loop per new connection.
//
// Asio registers each loop's descriptor edge-triggered in that loop's epoll,
// and every connection wakes every registration: all loops but one find
// nothing to accept, and the one that got it must accept again until
// EAGAIN, since an edge already taken is not reported twice. Here each
// loop's registration is level-triggered and EPOLLEXCLUSIVE: a connection
// wakes one waiting loop (another only while that one is busy), and a loop
// accepts one connection per report, the next report coming at its next
// poll while any connection is still queued. No accept finds nothing.
//
// The registration is on Asio's state for the descriptor, but the kernel
// refuses to modify an exclusive one, and a level-triggered one is reported
// at every poll while connections are queued: the loop must wait for the
// listener with waitForConnection only, and take the listener out of epoll
// (stopListenerWakeups) whenever it stops accepting while the listener is
// open (a live upgrade's pause, a pause when out of descriptors).
#pragma once

#include <utility>

#include "runtime/asio.hpp"
#include "runtime/edge_wait.hpp"

namespace relay {

// Before the loop waits for the listener; on the loop's thread once it runs.
// Where the kernel refuses EPOLLEXCLUSIVE, every loop is woken, as before.
error_code wakeOneLoopPerConnection(tcp::acceptor& listener);

// Takes the listener out of its loop's epoll; wakeOneLoopPerConnection
// registers it again.
void stopListenerWakeups(tcp::acceptor& listener);

// Completes (error_code) at the loop's next poll that finds a connection
// queued, at once if one is queued now.
template <typename Token>
auto waitForConnection(tcp::acceptor& listener, Token&& token) {
  return edge_wait::initiate(listener, tcp::socket::wait_read, nullptr, std::forward<Token>(token));
}

}  // namespace relay
