// A wait for a socket that its own non-blocking call has just found not
// ready, queued on the registration the socket already has.
//
// Asio's async_wait re-arms the descriptor's epoll registration with an
// EPOLL_CTL_MOD on every wait, so that readiness which came before the wait
// is reported too. Asio registers every descriptor edge-triggered, for input
// from the start and for output from its first write wait on. Right after
// the socket's own call failed with EAGAIN, and before the loop has turned,
// no readiness can have come unreported: the next edge is the wake-up, and
// the wait costs no system call.
//
// So the caller must have seen EAGAIN in the same handler, on a loop run by
// one thread: a turn of the loop in between could have taken the edge. A
// socket that is not registered (closed) is waited for the way Asio does.
//
// edge_wait::queueOnRegistration is the mechanism: a wait queued on the
// registration as it is, with no attempt and no re-arming (the shared
// listener's wait uses it too, on a registration of its own kind).
#pragma once

#include <memory>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/asio_reach.hpp"

namespace relay {
namespace edge_wait {

// Per-operation cancellation, as Asio's own socket operations have it.
class Cancellation {
 public:
  Cancellation(asio_reach::Reactor& reactor, asio_reach::DescriptorData& data, int descriptor,
               int opType)
      : reactor_(reactor), data_(data), descriptor_(descriptor), opType_(opType) {}

  void operator()(asio::cancellation_type_t type) {
    using asio::cancellation_type;
    if (!!(type &
           (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_.cancel_ops_by_key(descriptor_, data_, opType_, this);
    }
  }

 private:
  asio_reach::Reactor& reactor_;
  asio_reach::DescriptorData& data_;
  int descriptor_;
  int opType_;
};

inline int operationType(tcp::socket::wait_type type) {
  return type == tcp::socket::wait_write ? asio_reach::Reactor::write_op
                                         : asio_reach::Reactor::read_op;
}

// key: what cancelByKey names the wait by, or null for the handler's
// cancellation slot, if it has one.
template <typename Handler, typename IoExecutor>
void queueOnRegistration(asio_reach::SocketImplementation& socket, tcp::socket::wait_type type,
                         void* key, Handler& handler, const IoExecutor& ioExecutor) {
  namespace detail = asio::detail;
  auto& reactor = asio_reach::reactorOf(socket.reactor_data_);
  const int opType = operationType(type);
  const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);

  using Operation = detail::reactive_wait_op<Handler, IoExecutor>;
  typename Operation::ptr operation = {std::addressof(handler), Operation::ptr::allocate(handler),
                                       nullptr};
  operation.p = new (operation.v) Operation(error_code(), handler, ioExecutor);
  if (key != nullptr) {
    operation.p->cancellation_key_ = key;
  } else if (slot.is_connected()) {
    operation.p->cancellation_key_ =
        &slot.template emplace<Cancellation>(reactor, socket.reactor_data_, socket.socket_, opType);
  }
  // Not to be tried now: it was, a moment ago.
  asio_reach::trySpeculative(socket.reactor_data_, opType) = false;
  if ((socket.state_ & detail::socket_ops::non_blocking) ||
      detail::socket_ops::set_internal_non_blocking(socket.socket_, socket.state_, true,
                                                    operation.p->ec_)) {
    reactor.start_op(opType, socket.socket_, socket.reactor_data_, operation.p, continuation, true);
  } else {
    reactor.post_immediate_completion(operation.p, continuation);
  }
  operation.v = operation.p = nullptr;
}

template <typename Socket, typename Token>
auto initiate(Socket& socket, tcp::socket::wait_type type, void* key, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&socket, type, key](auto handler) {
        auto& implementation = asio_reach::implementationOf(socket);
        if (implementation.reactor_data_ == nullptr) {
          socket.async_wait(type, std::move(handler));
          return;
        }
        edge_wait::queueOnRegistration(implementation, type, key, handler, socket.get_executor());
      },
      token);
}

}  // namespace edge_wait

// Completes with error_code.
template <typename Token>
auto asyncWaitAfterWouldBlock(tcp::socket& socket, tcp::socket::wait_type type, Token&& token) {
  return edge_wait::initiate(socket, type, nullptr, std::forward<Token>(token));
}

// As above, for a wait that cancelWaitAfterWouldBlock may end alone: `key`
// (not null) tells it from the socket's other waits. Unlike a cancellation
// slot it costs no allocation, which a pair that waits for its whole life
// would otherwise hold per direction.
template <typename Token>
auto asyncWaitAfterWouldBlock(tcp::socket& socket, tcp::socket::wait_type type, void* key,
                              Token&& token) {
  return edge_wait::initiate(socket, type, key, std::forward<Token>(token));
}

// Ends the wait of that type and key with operation_aborted, if it pends.
inline void cancelWaitAfterWouldBlock(tcp::socket& socket, tcp::socket::wait_type type, void* key) {
  auto& implementation = asio_reach::implementationOf(socket);
  if (implementation.reactor_data_ == nullptr) return;
  asio_reach::reactorOf(implementation.reactor_data_)
      .cancel_ops_by_key(implementation.socket_, implementation.reactor_data_,
                         edge_wait::operationType(type), key);
}

}  // namespace relay
