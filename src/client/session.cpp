#include "client/session.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <exception>

#include "common/hostport.hpp"
#include "common/log.hpp"
#include "relay/conn.hpp"
#include "relay/frame.hpp"

namespace relay::client {
namespace {

using Connected = std::pair<std::optional<tcp::socket>, Error>;

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Relay texts reach a terminal: control bytes are shown, never sent.
Error replyError(std::string_view reply) {
  if (reply.starts_with("error:")) return Error("relay refused: " + log::escape(reply.substr(6)));
  return Error(fmt::format("unexpected reply from the relay: '{}'", log::escape(reply)));
}

Error lostRelay(const Error& error) { return error.wrap("connection to the relay failed: "); }

void tune(tcp::socket& socket, const Timings& timings) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = static_cast<int>(timings.keepAliveIdle.count());
  const int interval = static_cast<int>(timings.keepAliveInterval.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &timings.keepAliveProbes,
               sizeof timings.keepAliveProbes);
}

awaitable<Connected> connectTo(const std::string& host, const std::string& port) {
  const auto executor = co_await asio::this_coro::executor;
  const auto cannot = [&](const error_code& error) {
    return Error(fmt::format("cannot connect to {}: {}", joinHostPort(host, port), error.message()),
                 error);
  };
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, asTuple);
  if (resolveError) co_return Connected{std::nullopt, cannot(resolveError)};
  tcp::socket socket(executor);
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, asTuple);
  if (connectError) co_return Connected{std::nullopt, cannot(connectError)};
  co_return Connected{std::move(socket), Error{}};
}

// One request, one reply, each under the handshake deadline.
awaitable<std::pair<std::string, Error>> exchange(Conn& conn, std::string_view request,
                                                  const Timings& timings) {
  conn.setWriteDeadline(timings.handshake);
  conn.setReadDeadline(timings.handshake);
  if (auto error = co_await writeFrame(conn, request)) {
    co_return std::pair{std::string{}, lostRelay(error)};
  }
  auto [reply, error] = co_await readFrame(conn);
  if (error) co_return std::pair{std::string{}, lostRelay(error)};
  co_return std::pair{std::move(reply), Error{}};
}

// The address of the relay that serves the room.
awaitable<std::pair<HostPort, Error>> askAssignment(tcp::socket socket, const std::string& room,
                                                    const Timings& timings) {
  Conn conn(std::move(socket));
  auto [reply, error] = co_await exchange(conn, "assign:" + room, timings);
  conn.close();
  if (!error && !reply.starts_with("assigned:")) error = replyError(reply);
  if (error) co_return std::pair{HostPort{}, error};
  const std::string address = reply.substr(9);
  const auto hostPort = splitHostPort(address);
  if (!hostPort || hostPort->host.empty() || hostPort->port.empty()) {
    co_return std::pair{
        HostPort{},
        Error(fmt::format("the relay assigned an unusable address: '{}'", log::escape(address)))};
  }
  co_return std::pair{*hostPort, Error{}};
}

// The relay to ask for the room: the one given, or the one it assigns.
awaitable<std::pair<HostPort, Error>> findRelay(const SessionRequest& request,
                                                const Timings& timings) {
  if (!request.assign) co_return std::pair{HostPort{request.host, request.port}, Error{}};
  auto [socket, error] = co_await connectTo(request.host, request.port);
  if (error) co_return std::pair{HostPort{}, error};
  co_return co_await askAssignment(std::move(*socket), request.room, timings);
}

awaitable<Error> askForRoom(Conn& conn, const SessionRequest& request, const Timings& timings) {
  auto [reply, error] = co_await exchange(conn, "room:" + request.room, timings);
  if (!error && reply == "auth-required") {
    if (!request.password)
      co_return Error("the relay asks for a password (--password or --password-file)");
    std::tie(reply, error) = co_await exchange(conn, "auth:" + *request.password, timings);
  }
  if (error) co_return error;
  if (reply != "ok") co_return replyError(reply);
  co_return Error{};
}

awaitable<Error> waitForPartner(Conn& conn, const SessionRequest& request) {
  conn.clearDeadlines();
  if (request.partnerTimeout) conn.setReadDeadline(*request.partnerTimeout);
  // Keep-alive bytes from the relay are dropped by the frame reader.
  auto [reply, error] = co_await readFrame(conn);
  conn.clearDeadlines();
  if (error.isTimeout() && request.partnerTimeout) {
    const double seconds = std::chrono::duration<double>(*request.partnerTimeout).count();
    co_return Error(fmt::format("no partner joined room '{}' within {:g} s",
                                log::escape(request.room), seconds));
  }
  if (error && error.message() == "EOF") {
    co_return Error("the relay closed the connection before a partner joined");
  }
  if (error) co_return lostRelay(error);
  if (reply != "paired") co_return replyError(reply);
  co_return Error{};
}

}  // namespace

awaitable<std::pair<std::optional<tcp::socket>, Error>> openSession(
    SessionRequest request, Timings timings, std::function<void()> admitted) {
  auto [relay, assignError] = co_await findRelay(request, timings);
  if (assignError) co_return Connected{std::nullopt, assignError};
  auto [socket, error] = co_await connectTo(relay.host, relay.port);
  if (error) co_return Connected{std::nullopt, error};
  tune(*socket, timings);
  Conn conn(std::move(*socket));
  if (auto refused = co_await askForRoom(conn, request, timings)) {
    co_return Connected{std::nullopt, refused};
  }
  if (admitted) admitted();
  if (auto failed = co_await waitForPartner(conn, request)) {
    co_return Connected{std::nullopt, failed};
  }
  co_return Connected{std::move(conn.socket()), Error{}};
}

std::pair<std::optional<tcp::socket>, Error> openSessionBlocking(asio::io_context& io,
                                                                 SessionRequest request,
                                                                 Timings timings,
                                                                 std::function<void()> admitted) {
  Connected result;
  asio::co_spawn(
      io, [&]() { return openSession(std::move(request), timings, std::move(admitted)); },
      [&result](std::exception_ptr failure, Connected connected) {
        if (failure) std::rethrow_exception(failure);
        result = std::move(connected);
      });
  io.run();
  return result;
}

}  // namespace relay::client
