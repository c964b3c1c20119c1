/*
 * Accepts connections and moves sockets between loops while keeping two bits of Asio's per-socket
 * state in step with the descriptor. acceptSole sets them on a fresh descriptor. releaseSocket
 * saves the facts in a plain struct, from which assignReleased rebuilds the socket.
 */
#include "runtime/sole_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/asio_reach.hpp"

namespace relay {
namespace {

namespace ops = asio::detail::socket_ops;

void markSole(tcp::socket& socket) {
  auto& state = asio_reach::implementationOf(socket).state_;
  state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
}

bool isSole(const tcp::socket& socket) {
  return (asio_reach::implementationOf(socket).state_ & ops::possible_dup) == 0;
}

}  // namespace

AcceptedSocket acceptSole(tcp::acceptor& listener, asio::io_context& context) {
  AcceptedSocket accepted{{}, tcp::socket(context), {}};
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  const int descriptor = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                   &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (descriptor < 0) {
    accepted.error = error_code(errno, asio::error::get_system_category());
    return accepted;
  }
  const bool v6 = peer.ss_family == AF_INET6;
  // The kernel reports the address's real length, 16 bytes for IPv4 and 28 for IPv6; the bound
  // keeps the copy inside the endpoint.
  const std::size_t length = std::min<std::size_t>(size, accepted.peer.capacity());
  std::memcpy(accepted.peer.data(), &peer, length);
  accepted.peer.resize(length);
  accepted.socket.assign(v6 ? tcp::v6() : tcp::v4(), descriptor, accepted.error);
  // A failed assign has not taken the descriptor over, so it must be closed here or it leaks.
  if (accepted.error) {
    ::close(descriptor);
    return accepted;
  }
  markSole(accepted.socket);
  return accepted;
}

ReleasedSocket releaseSocket(tcp::socket& socket, error_code& error) {
  ReleasedSocket released;
  // Both facts are read before release(), which resets the socket's state.
  released.v6 = isV6(socket);
  released.sole = isSole(socket);
  released.descriptor = socket.release(error);
  return released;
}

void assignReleased(tcp::socket& into, const ReleasedSocket& released, error_code& error) {
  into.assign(released.v6 ? tcp::v6() : tcp::v4(), released.descriptor, error);
  // Marked only after assign, which sets possible_dup afresh.
  if (!error && released.sole) markSole(into);
}

bool isV6(const tcp::socket& socket) {
  return asio_reach::implementationOf(socket).protocol_.family() == AF_INET6;
}

}  // namespace relay
