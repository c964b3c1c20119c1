#include "client/session.hpp"

#include <fmt/format.h>

#include <exception>

#include "client/shown_text.hpp"
#include "cluster/peers.hpp"
#include "common/hostport.hpp"
#include "protocol/protocol.hpp"
#include "relay/conn.hpp"
#include "relay/frame.hpp"
#include "relay/tcp_options.hpp"

namespace relay::client {
namespace {

using Connected = std::pair<std::optional<tcp::socket>, Error>;

// The relay to ask for the room, and how it was found.
struct Target {
  HostPort relay;
  std::string assignment;  // "assigned by A to B", or "" for the relay given
  bool elsewhere = false;  // assigned, and not the relay given
};

// Relay texts reach a terminal: control bytes are shown, never sent.
Error replyError(std::string_view reply) {
  if (reply.starts_with(protocol::errorPrefix)) {
    return Error("relay refused: " + shownText(reply.substr(protocol::errorPrefix.size())));
  }
  return Error(fmt::format("unexpected reply from the relay: '{}'", shownText(reply)));
}

// One spelling per relay, so that the same relay compares equal.
std::string relayText(const std::string& host, const std::string& port) {
  auto [entry, error] = entryText(host, port);
  // What entryText refuses is kept as the user gave it, so there is still a name for the messages.
  return error ? joinHostPort(host, port) : entry;
}

Error lostRelay(const Error& error) { return error.wrap("connection to the relay failed: "); }

// With the default timings a silent path is given up after about 30 + 9 * 15 = 165 s without an
// answer. Only the connection that will carry the session is tuned, not the one that asks for an
// assignment.
void tune(tcp::socket& socket, const Timings& timings) {
  setNoDelayAndKeepAlive(
      socket.native_handle(),
      TcpKeepAlive{timings.keepAliveIdle, timings.keepAliveInterval, timings.keepAliveProbes});
}

// Resolves the name and tries its endpoints in turn until one accepts. The arguments are
// references, so callers have to await the result in the same expression; assignment is used for
// the error text alone.
awaitable<Connected> connectTo(const std::string& host, const std::string& port,
                               std::string_view assignment = {}) {
  const auto executor = co_await asio::this_coro::executor;
  // Used for resolving and connecting alike, so both failures name the relay, how it was found and
  // the system's reason.
  const auto cannot = [&](const error_code& error) {
    const std::string how = assignment.empty() ? "" : fmt::format(" ({})", assignment);
    return Error(
        fmt::format("cannot connect to {}{}: {}", joinHostPort(host, port), how, error.message()),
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
  // Set anew for each exchange, so that answering a password request does not have to live on the
  // time left over from the room request.
  conn.setWriteDeadline(timings.handshake);
  conn.setReadDeadline(timings.handshake);
  if (auto error = co_await writeFrame(conn, request)) {
    co_return std::pair{std::string{}, lostRelay(error)};
  }
  auto [reply, error] = co_await readFrame(conn);
  if (error) co_return std::pair{std::string{}, lostRelay(error)};
  co_return std::pair{std::move(reply), Error{}};
}

// The relay that serves the room, as host:port in one spelling: only a host
// name or an address and a port 1 to 65535 is taken.
awaitable<std::pair<std::string, Error>> askAssignment(tcp::socket socket, const std::string& room,
                                                       const Timings& timings) {
  // Takes over the socket for this single question. The room is requested later on a new
  // connection, even when the relay assigns itself.
  Conn conn(std::move(socket));
  auto [reply, error] =
      co_await exchange(conn, std::string(protocol::assignRequest) + room, timings);
  conn.close();
  // A failure of the connection takes precedence; only a reply that did arrive is judged by its
  // prefix.
  if (!error && !reply.starts_with(protocol::assigned)) error = replyError(reply);
  if (error) co_return std::pair{std::string{}, error};
  const std::string address = reply.substr(protocol::assigned.size());
  // The address comes from the relay and is about to be connected to and printed, so it has to
  // pass the same parser as other entries first.
  auto [entry, invalid] = entryText(address);
  if (invalid) {
    co_return std::pair{std::string{}, Error(fmt::format("relay sent an invalid assignment: '{}'",
                                                         shownText(address)))};
  }
  co_return std::pair{std::move(entry), Error{}};
}

// The relay to ask for the room: the one given, or the one it assigns.
awaitable<std::pair<Target, Error>> findRelay(const SessionRequest& request,
                                              const Timings& timings) {
  if (!request.assign)
    co_return std::pair{Target{{request.host, request.port}, "", false}, Error{}};
  auto [socket, error] = co_await connectTo(request.host, request.port);
  if (error) co_return std::pair{Target{}, error};
  auto [entry, refused] = co_await askAssignment(std::move(*socket), request.room, timings);
  if (refused) co_return std::pair{Target{}, refused};
  const std::string named = relayText(request.host, request.port);
  // The entry came out of entryText, so splitting it gives a value. A relay that names itself
  // yields entry == named: elsewhere stays false and the password may be sent. The comparison is
  // of text, so one relay known by a name and by an address counts as two.
  Target target{*splitHostPort(entry), fmt::format("assigned by {} to {}", named, entry),
                entry != named};
  co_return std::pair{std::move(target), Error{}};
}

// The password goes only where the user sent it, unless allowed further.
Error passwordWithheld(const SessionRequest& request, const Target& target) {
  // Called only once the relay has asked. An empty Error means that a password is there and may be
  // sent, which askForRoom relies on when it dereferences request.password.
  if (!request.password) {
    return Error("the relay asks for a password (--password or --password-file)");
  }
  if (target.elsewhere && !request.passwordForAssigned) {
    return Error(fmt::format(
        "{}, which asks for a password: relay-cat gives the password only to {} (allow {} "
        "with --password-for-assigned)",
        target.assignment, relayText(request.host, request.port),
        joinHostPort(target.relay.host, target.relay.port)));
  }
  return Error{};
}

// Sends the password only in answer to a request for it, and only once: a second request for it is
// not "ok" and ends as an unexpected reply.
awaitable<Error> askForRoom(Conn& conn, const SessionRequest& request, const Target& target,
                            const Timings& timings) {
  // The joined string is a temporary that lives until the co_await is done, so the view that
  // exchange holds on it stays valid.
  auto [reply, error] =
      co_await exchange(conn, std::string(protocol::roomRequest) + request.room, timings);
  if (!error && reply == protocol::authRequired) {
    if (auto withheld = passwordWithheld(request, target)) co_return withheld;
    std::tie(reply, error) =
        co_await exchange(conn, std::string(protocol::authRequest) + *request.password, timings);
  }
  if (error) co_return error;
  if (reply != protocol::ok) co_return replyError(reply);
  co_return Error{};
}

awaitable<Error> waitForPartner(Conn& conn, const SessionRequest& request) {
  // The handshake deadlines must not apply here, since a partner may take any time to come.
  // Without a partner timeout the wait has no limit.
  conn.clearDeadlines();
  if (request.partnerTimeout) conn.setReadDeadline(*request.partnerTimeout);
  // Keep-alive bytes from the relay are dropped by the frame reader.
  auto [reply, error] = co_await readFrame(conn);
  // Cleared again so that the partner timeout cannot strike later, during the session itself.
  conn.clearDeadlines();
  if (error.isTimeout() && request.partnerTimeout) {
    // The seconds are printed without needless zeros: 1500 ms reads "1.5 s" and 30000 ms "30 s".
    const double seconds = std::chrono::duration<double>(*request.partnerTimeout).count();
    co_return Error(
        fmt::format("no partner joined room '{}' within {:g} s", shownText(request.room), seconds));
  }
  if (isCleanEof(error)) {
    co_return Error("the relay closed the connection before a partner joined");
  }
  if (error) co_return lostRelay(error);
  if (reply != protocol::paired) co_return replyError(reply);
  co_return Error{};
}

}  // namespace

// GCC 12 takes Asio's frame allocator for a mismatched new/delete pair once
// this coroutine is inlined into its caller; its frames are Asio's own.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Takes its arguments by value, because the coroutine runs after the call has returned; the steps
// below borrow these copies from its frame.
awaitable<std::pair<std::optional<tcp::socket>, Error>> openSession(SessionRequest request,
                                                                    Timings timings,
                                                                    Admitted admitted) {
  auto [target, assignError] = co_await findRelay(request, timings);
  if (assignError) co_return Connected{std::nullopt, assignError};
  auto [socket, error] =
      co_await connectTo(target.relay.host, target.relay.port, target.assignment);
  if (error) co_return Connected{std::nullopt, error};
  tune(*socket, timings);
  Conn conn(std::move(*socket));
  if (auto refused = co_await askForRoom(conn, request, target, timings)) {
    co_return Connected{std::nullopt, refused};
  }
  // Reported before the wait, so that the user learns of the room while no partner is there yet.
  // An empty function is allowed.
  if (admitted) admitted(target.assignment);
  if (auto failed = co_await waitForPartner(conn, request)) {
    co_return Connected{std::nullopt, failed};
  }
  // Only the socket is handed on, so the frame reader has to leave whatever follows "paired"
  // unread in it.
  co_return Connected{std::move(conn.socket()), Error{}};
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::pair<std::optional<tcp::socket>, Error> openSessionBlocking(asio::io_context& io,
                                                                 SessionRequest request,
                                                                 Timings timings,
                                                                 Admitted admitted) {
  Connected result;
  // The lambdas refer to this call's locals, which is sound because run below returns only when
  // the coroutine has finished. An exception is thrown again in the handler and so leaves through
  // run.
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
