// The parts of Asio's epoll reactor and socket implementations that the
// relay's own socket waits and accepts build on, and that Asio keeps to
// itself. Everything here is one line of Asio's state; what the relay does
// with it is in edge_wait.hpp, sole_socket.hpp and shared_listener.hpp.
#pragma once

#include <type_traits>

#include "runtime/asio.hpp"

namespace relay::asio_reach {

using Reactor = asio::detail::epoll_reactor;
static_assert(std::is_same_v<asio::detail::reactor, Reactor>,
              "the relay's socket waits are written for Asio's epoll reactor");
using DescriptorData = Reactor::per_descriptor_data;
using SocketImplementation = asio::detail::reactive_socket_service<tcp>::implementation_type;

SocketImplementation& implementationOf(tcp::socket& socket);
const SocketImplementation& implementationOf(const tcp::socket& socket);
SocketImplementation& implementationOf(tcp::acceptor& acceptor);

// The reactor a registered descriptor belongs to.
Reactor& reactorOf(DescriptorData data);
// The reactor's epoll descriptor.
int epollOf(Reactor& reactor);
// Whether the reactor will try an operation of `opType` on the descriptor
// before queueing it; Asio sets it again on every readiness event.
bool& trySpeculative(DescriptorData data, int opType);

}  // namespace relay::asio_reach
