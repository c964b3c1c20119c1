/*
 * Serves the metrics text and the health probes over HTTP from one io_context run by one thread. A
 * listener is opened or adopted first, then start spawns the accept loop and the thread. The
 * accept loop takes a seat for a connection before it spawns the session, and the session's
 * ConnectionSeat gives that seat back when the coroutine ends or is destroyed. The seat counts
 * need no lock because accepting and serving share the thread. For the same reason, rendering the
 * metrics or waiting for the liveness probe holds up the other connections.
 */
#include "metrics/endpoint.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "relay/listener.hpp"

namespace relay::metrics {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view exposition = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view plainText = "text/plain; charset=utf-8";

// The body must be in place before prepare_payload, which derives Content-Length from it.
Response reply(http::status status, std::string_view type, std::string body, unsigned version) {
  Response response(status, version);
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// The answer to HEAD: the headers of GET's answer, its length included.
void withoutBody(Response& response) {
  // The length is read before the body is cleared, so HEAD to /livez on a live relay still
  // announces 5 bytes, "live" and its newline.
  const auto length = response.body().size();
  response.body().clear();
  response.content_length(length);
}

// Without a '?' find returns npos and substr keeps the whole target; "/metrics?x=1" gives
// "/metrics". The result is a view into the request's target.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

using Clock = std::chrono::steady_clock;

// Takes a seat for a connection from source; false when every seat is
// taken or source holds its share of them.
bool takeSeat(Seats& seats, const asio::ip::address& source) {
  // Looked up with find, since operator[] would leave an entry behind for a refused source. With
  // four connections held, a fifth from the same address is refused even while other seats are
  // free.
  const auto held = seats.bySource.find(source);
  const std::size_t fromSource = held == seats.bySource.end() ? 0 : held->second;
  if (seats.taken >= connectionsAtOnce || fromSource >= connectionsPerSource) return false;
  ++seats.taken;
  ++seats.bySource[source];
  return true;
}

// Holds a seat taken for a connection from source for the life of its session.
class ConnectionSeat {
 public:
  ConnectionSeat(Seats& seats, asio::ip::address source)
      : seats_(seats), source_(std::move(source)) {}
  // Dropping the entry at zero keeps the map to the addresses now being served, instead of growing
  // with each address ever seen.
  ~ConnectionSeat() {
    --seats_.taken;
    if (--seats_.bySource[source_] == 0) seats_.bySource.erase(source_);
  }
  // A copy would give the same seat back twice and take the unsigned counts below their true
  // value.
  ConnectionSeat(const ConnectionSeat&) = delete;
  ConnectionSeat& operator=(const ConnectionSeat&) = delete;

 private:
  Seats& seats_;
  const asio::ip::address source_;
};

// 200 with "yes" as its body, or 503 with "no"; either ends with a newline.
Response probeAnswer(bool good, std::string_view yes, std::string_view no, unsigned version) {
  const auto status = good ? http::status::ok : http::status::service_unavailable;
  return reply(status, plainText, std::string(good ? yes : no) + "\n", version);
}

}  // namespace

// The registry is kept by reference and must outlive the endpoint. A missing readiness is replaced
// by a default one, so readiness_ can be used without a null check.
Endpoint::Endpoint(const Registry& registry, EndpointTimings timings, Probes probes)
    : registry_(registry),
      timings_(timings),
      live_(std::move(probes.live)),
      readiness_(probes.readiness ? std::move(probes.readiness) : std::make_shared<Readiness>()) {}

// The thread must be joined before the members go, as destroying a joinable std::thread ends the
// process. Sessions still suspended are destroyed with context_, and seats_, declared before it,
// is still there for their seats to be returned.
Endpoint::~Endpoint() { stop(); }

Error Endpoint::listen(std::string_view addr) { return openListener(acceptor_, addr); }

Error Endpoint::adopt(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int listening = 0;
  socklen_t flagLength = sizeof listening;
  // The checks stop at the first failure, so the family is read only after getsockname has filled
  // it in. SO_ACCEPTCONN tells a listening socket from a connected or merely bound one.
  const bool isListener =
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening != 0 &&
      (address.ss_family == AF_INET || address.ss_family == AF_INET6);
  if (!isListener) {
    ::close(fd);
    return Error("inherited metrics descriptor: not a listening TCP socket");
  }
  // The acceptor has to be told the protocol of a descriptor it did not open itself. Once assign
  // succeeds, the acceptor closes fd.
  const auto protocol = address.ss_family == AF_INET ? tcp::v4() : tcp::v6();
  error_code error;
  acceptor_.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    return Error::fromCode(error).wrap("inherited metrics descriptor: ");
  }
  return {};
}

void Endpoint::stop() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

// Call listen or adopt first: without an open acceptor the accept loop returns. The loop is
// spawned before the thread starts, because run returns at once when the context has no work.
void Endpoint::start() {
  asio::co_spawn(context_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

// Gives 0 when the acceptor has no local endpoint, since the failed query yields a default one.
std::uint16_t Endpoint::port() const {
  error_code error;
  return acceptor_.local_endpoint(error).port();
}

awaitable<void> Endpoint::acceptLoop() {
  asio::steady_timer pause(context_);
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asTuple);
    // A closed acceptor would fail each further accept, so the loop ends here rather than retrying
    // every 100 ms.
    if (!acceptor_.is_open()) co_return;
    if (error) {
      // Out of descriptors: the relay's own accept loop reports it; here a
      // short pause keeps this loop from spinning.
      pause.expires_after(100ms);
      co_await pause.async_wait(asTuple);
      continue;
    }
    error_code peerError;
    const auto source = socket.remote_endpoint(peerError).address();
    // A peer already gone has no address to count, so it is closed before takeSeat is asked.
    if (peerError || !takeSeat(seats_, source)) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(context_, session(std::move(socket), source), asio::detached);
  }
}

// One connection: requests answered in turn while the client keeps it open.
awaitable<void> Endpoint::session(tcp::socket socket, asio::ip::address source) {
  const ConnectionSeat seat(seats_, std::move(source));
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(requestLimit);
  // Every step ends by the request time or by the end of the lifetime,
  // whichever comes first: requests never extend the lifetime.
  const auto closeBy = Clock::now() + timings_.lifetime;
  // With the default times, a step begun 55 s after the session starts ends at 60 s, not at 65 s.
  const auto stepDeadline = [&] { return std::min(Clock::now() + timings_.request, closeBy); };
  for (;;) {
    // A Beast parser reads a single message, so each turn needs a new one. The buffer outlives it
    // and keeps bytes of the next request that arrived early.
    http::request_parser<http::string_body> parser;
    parser.header_limit(requestLimit);
    parser.body_limit(requestLimit);
    stream.expires_at(stepDeadline());
    auto [readError, ignored] = co_await http::async_read(stream, buffer, parser, asTuple);
    // The client closed between requests or let the time run out: there is no request to answer.
    if (readError == http::error::end_of_stream || readError == beast::error::timeout) break;
    if (readError) {
      // Malformed or too large: say so and close, whatever the client sent next.
      auto response = reply(http::status::bad_request, plainText, "bad request\n", 11);
      response.keep_alive(false);
      stream.expires_at(stepDeadline());
      co_await http::async_write(stream, response, asTuple);
      break;
    }
    const Request& request = parser.get();
    const bool head = request.method() == http::verb::head;
    const bool get = head || request.method() == http::verb::get;
    Response response = [&] {
      const auto path = pathOf(request.target());
      if (get && path == "/metrics") {
        return reply(http::status::ok, exposition, registry_.render(), request.version());
      }
      if (get && path == "/healthz") {
        return readiness_->draining() ? reply(http::status::service_unavailable, plainText,
                                              "draining", request.version())
                                      : reply(http::status::ok, plainText, "ok", request.version());
      }
      if (get && path == "/livez") {
        const bool live = !live_ || live_(timings_.liveness);
        return probeAnswer(live, "live", "stalled", request.version());
      }
      if (get && path == "/readyz") {
        // An empty reason means ready; otherwise the word itself becomes the 503 body, such as
        // "full" and a newline.
        const auto reason = readiness_->reason();
        return probeAnswer(reason.empty(), "ready", reason, request.version());
      }
      return reply(http::status::not_found, plainText, "not found\n", request.version());
    }();
    if (head) withoutBody(response);
    response.keep_alive(request.keep_alive());
    // The deadline is taken anew, so time spent rendering or probing does not count against the
    // write, except through the lifetime.
    stream.expires_at(stepDeadline());
    auto [writeError, written] = co_await http::async_write(stream, response, asTuple);
    if (writeError || !response.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace relay::metrics
