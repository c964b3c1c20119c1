#include "metrics/endpoint.hpp"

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

Response reply(http::status status, std::string_view type, std::string body, unsigned version) {
  Response response(status, version);
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

Endpoint::Endpoint(const Registry& registry, EndpointTimings timings)
    : registry_(registry), timings_(timings) {}

Endpoint::~Endpoint() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

Error Endpoint::listen(std::string_view addr) { return openListener(acceptor_, addr); }

void Endpoint::start() {
  asio::co_spawn(context_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

std::uint16_t Endpoint::port() const {
  error_code error;
  return acceptor_.local_endpoint(error).port();
}

awaitable<void> Endpoint::acceptLoop() {
  asio::steady_timer pause(context_);
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asTuple);
    if (!acceptor_.is_open()) co_return;
    if (error) {
      // Out of descriptors: the relay's own accept loop reports it; here a
      // short pause keeps this loop from spinning.
      pause.expires_after(100ms);
      co_await pause.async_wait(asTuple);
      continue;
    }
    asio::co_spawn(context_, session(std::move(socket)), asio::detached);
  }
}

// One connection: requests answered in turn while the client keeps it open.
awaitable<void> Endpoint::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(requestLimit);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(requestLimit);
    parser.body_limit(requestLimit);
    stream.expires_after(timings_.request);
    auto [readError, ignored] = co_await http::async_read(stream, buffer, parser, asTuple);
    if (readError == http::error::end_of_stream || readError == beast::error::timeout) break;
    if (readError) {
      // Malformed or too large: say so and close, whatever the client sent next.
      auto response = reply(http::status::bad_request, plainText, "bad request\n", 11);
      response.keep_alive(false);
      stream.expires_after(timings_.request);
      co_await http::async_write(stream, response, asTuple);
      break;
    }
    const Request& request = parser.get();
    Response response = [&] {
      const auto path = pathOf(request.target());
      if (request.method() == http::verb::get && path == "/metrics") {
        return reply(http::status::ok, exposition, registry_.render(), request.version());
      }
      if (request.method() == http::verb::get && path == "/healthz") {
        return draining_ ? reply(http::status::service_unavailable, plainText, "draining",
                                 request.version())
                         : reply(http::status::ok, plainText, "ok", request.version());
      }
      return reply(http::status::not_found, plainText, "not found\n", request.version());
    }();
    response.keep_alive(request.keep_alive());
    stream.expires_after(timings_.request);
    auto [writeError, written] = co_await http::async_write(stream, response, asTuple);
    if (writeError || !response.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace relay::metrics
