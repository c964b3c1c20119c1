// Sockets whose descriptor is the only one of their connection in this
// process, and which are non-blocking, made known to Asio as such.
//
// Asio takes every descriptor it is handed, by its own accept too, for a
// possible duplicate of another: before closing one it takes it out of epoll
// (a duplicate would keep it there), and before its first wait it makes it
// non-blocking with an ioctl. A connection the relay accepts with accept4
// is non-blocking and close-on-exec from its first moment, and its socket
// stays the only one when it moves to another loop; for such a socket both
// calls are wasted, two each per connection.
//
// A descriptor that another process may also hold (one received in a live
// upgrade) is never marked: closing it must take it out of epoll.
#pragma once

#include "runtime/asio.hpp"

namespace relay {

struct AcceptedSocket {
  error_code error;  // asio::error::would_block when no connection is queued
  tcp::socket socket;
  tcp::endpoint peer;
};

// One accept4 on a non-blocking listener: a marked socket of `context`.
AcceptedSocket acceptSole(tcp::acceptor& listener, asio::io_context& context);

// A socket let go by one loop for another: its descriptor and what Asio knew
// of it.
struct ReleasedSocket {
  int descriptor = -1;
  bool v6 = false;
  bool sole = false;
};

ReleasedSocket releaseSocket(tcp::socket& socket, error_code& error);
// Gives `into` the released descriptor, marked again where it was.
void assignReleased(tcp::socket& into, const ReleasedSocket& released, error_code& error);

// Whether the socket was opened or assigned as IPv6, without getsockname.
bool isV6(const tcp::socket& socket);

}  // namespace relay
