/*
 * Replaces the epoll entry Asio made for an acceptor with one made by direct epoll_ctl calls, in
 * the same epoll and with the same data pointer, so Asio's reactor still dispatches the events.
 */
#include "runtime/shared_listener.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>

#include "runtime/asio_reach.hpp"

namespace relay {
namespace {

error_code lastError() { return {errno, boost::system::system_category()}; }

int loopEpoll(const asio_reach::SocketImplementation& listener) {
  return asio_reach::epollOf(asio_reach::reactorOf(listener.reactor_data_));
}

int addRegistration(int epoll, int descriptor, asio_reach::DescriptorData data,
                    std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = data;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, descriptor, &event);
}

}  // namespace

error_code wakeOneLoopPerConnection(tcp::acceptor& listener) {
  auto& implementation = asio_reach::implementationOf(listener);
  // Checked before loopEpoll, which reaches the epoll through this pointer.
  if (implementation.reactor_data_ == nullptr) return asio::error::bad_descriptor;
  const int epoll = loopEpoll(implementation);
  const int descriptor = implementation.socket_;
  ::epoll_ctl(epoll, EPOLL_CTL_DEL, descriptor, nullptr);  // absent after stopListenerWakeups
  constexpr std::uint32_t events = EPOLLIN | EPOLLERR | EPOLLHUP;
  auto* data = implementation.reactor_data_;
  // Relies on the delete above: adding a descriptor that is still registered fails with EEXIST,
  // and the plain attempt below would fail the same way.
  if (addRegistration(epoll, descriptor, data, events | EPOLLEXCLUSIVE) == 0) return {};
  if (addRegistration(epoll, descriptor, data, events) == 0) return {};
  // The errno of the second add, not of the exclusive one.
  return lastError();
}

void stopListenerWakeups(tcp::acceptor& listener) {
  auto& implementation = asio_reach::implementationOf(listener);
  if (implementation.reactor_data_ == nullptr) return;
  ::epoll_ctl(loopEpoll(implementation), EPOLL_CTL_DEL, implementation.socket_, nullptr);
}

}  // namespace relay
