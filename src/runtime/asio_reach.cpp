/*
 * Gives access to state that Asio keeps private or protected. Each tag declares a friend function,
 * and an explicit instantiation of Reach defines it to return a member pointer. The accessors at
 * the end apply these pointers to live objects and return references, so writes land in Asio's own
 * state.
 */
#include "runtime/asio_reach.hpp"

namespace relay::asio_reach {
namespace {

using DescriptorState = std::remove_pointer_t<DescriptorData>;
using AcceptorObject =
    asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>, asio::any_io_executor>;

// An explicit instantiation may name private members: each tag's friend
// function hands out the member pointer the instantiation below gave it.
template <typename Tag, typename Tag::type member>
struct Reach {
  friend typename Tag::type reached(Tag) { return member; }
};

struct DescriptorReactor {
  using type = Reactor* DescriptorState::*;
  friend type reached(DescriptorReactor);
};
struct EpollDescriptor {
  using type = int Reactor::*;
  friend type reached(EpollDescriptor);
};
struct TrySpeculative {
  using type = bool (DescriptorState::*)[Reactor::max_ops];
  friend type reached(TrySpeculative);
};
struct AcceptorImplementation {
  using type = AcceptorObject tcp::acceptor::*;
  friend type reached(AcceptorImplementation);
};

// A member that Asio renames or retypes stops compilation here.
template struct Reach<DescriptorReactor, &DescriptorState::reactor_>;
template struct Reach<EpollDescriptor, &Reactor::epoll_fd_>;
template struct Reach<TrySpeculative, &DescriptorState::try_speculative_>;
template struct Reach<AcceptorImplementation, &tcp::acceptor::impl_>;

// A socket's implementation is a protected member: a derived name reaches it.
struct SocketObject : tcp::socket {
  // Naming impl_ through SocketObject satisfies the protected check, yet the pointer's type
  // belongs to the base class, so it applies to a plain tcp::socket without a cast.
  static auto& of(tcp::socket& socket) { return socket.*&SocketObject::impl_; }
  static const auto& of(const tcp::socket& socket) { return socket.*&SocketObject::impl_; }
};

}  // namespace

SocketImplementation& implementationOf(tcp::socket& socket) {
  return SocketObject::of(socket).get_implementation();
}

const SocketImplementation& implementationOf(const tcp::socket& socket) {
  return SocketObject::of(socket).get_implementation();
}

SocketImplementation& implementationOf(tcp::acceptor& acceptor) {
  return (acceptor.*reached(AcceptorImplementation{})).get_implementation();
}

// `data` is dereferenced unchecked; an unregistered socket's is null, which edge_wait::initiate
// tests first.
Reactor& reactorOf(DescriptorData data) { return *(data->*reached(DescriptorReactor{})); }

int epollOf(Reactor& reactor) { return reactor.*reached(EpollDescriptor{}); }

// `opType` indexes the max_ops flags unchecked; queueOnRegistration passes read_op or write_op and
// stores false through the reference.
bool& trySpeculative(DescriptorData data, int opType) {
  return (data->*reached(TrySpeculative{}))[opType];
}

}  // namespace relay::asio_reach
