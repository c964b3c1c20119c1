/*
 * Opens the relay's listening socket from a "host:port" text and sorts accept errors.
 * openListener() splits the address, has portProblem() reject bad ports, resolves the rest and
 * leaves the socket work to bindAndListen(). An empty host takes a path of its own, which tries
 * IPv6 with IPv4 included and then IPv4 alone.
 */
#include "relay/listener.hpp"

#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "common/hostport.hpp"
#include "relay/tcp_options.hpp"

namespace relay {
namespace {

Error bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  error_code error;
  if (acceptor.open(endpoint.protocol(), error)) return Error::fromCode(error);
  // Must be set before bind, after which the system no longer lets it change.
  if (dualStack) {
    acceptor.set_option(asio::ip::v6_only(false), error);
    if (error) return Error::fromCode(error);
  }
  // Set once here, for every accepted socket: five system calls fewer per
  // connection.
  setNoDelayAndKeepAlive(acceptor.native_handle(), TcpKeepAlive{});
  // Lets a restarted relay bind while old connections on the port are still in TIME_WAIT; it has
  // no effect unless set before bind.
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    error_code ignored;
    acceptor.close(ignored);
    return Error::fromCode(error);
  }
  return {};
}

// The first byte must be a letter, which keeps out signs, blanks and numbers such as "+80". The
// casts matter because the cctype functions are undefined for negative char values.
bool isServiceName(std::string_view port) {
  const auto isNameByte = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  };
  return !port.empty() && std::isalpha(static_cast<unsigned char>(port.front())) != 0 &&
         std::ranges::all_of(port, isNameByte);
}

// Why port cannot be listened on, checked before the resolver sees it: the
// system's resolver takes a number modulo 65536 and accepts signs and blanks.
std::optional<std::string> portProblem(std::string_view port) {
  if (port.empty()) return "missing port";
  if (parsePortNumber(port) || isServiceName(port)) return std::nullopt;
  // Digits that failed the number check get a message of their own: 70000 would otherwise reach
  // the resolver and become 70000 - 65536 = 4464.
  if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return fmt::format("port {} is above 65535", port);
  }
  return fmt::format("invalid port \"{}\" (expected a number up to 65535 or a service name)", port);
}

}  // namespace

Error openListener(tcp::acceptor& acceptor, std::string_view addr) {
  const auto hostPort = splitHostPort(addr);
  if (!hostPort) return Error("address " + std::string(addr) + ": not of the form host:port");
  if (auto problem = portProblem(hostPort->port)) {
    return Error(fmt::format("address {}: {}", addr, *problem));
  }

  auto flags = tcp::resolver::passive;
  // A numeric port needs no lookup among the system's service names.
  if (parsePortNumber(hostPort->port)) flags |= tcp::resolver::numeric_service;
  tcp::resolver resolver(acceptor.get_executor());
  error_code error;
  if (!hostPort->host.empty()) {
    const auto results = resolver.resolve(hostPort->host, hostPort->port, flags, error);
    if (error) return Error::fromCode(error);
    if (results.empty()) return Error::fromCode(asio::error::host_not_found);
    return bindAndListen(acceptor, results.begin()->endpoint(), false);
  }

  // Every local address: the resolver only turns a service name into a port.
  const auto any = resolver.resolve(tcp::v4(), "0.0.0.0", hostPort->port,
                                    flags | tcp::resolver::numeric_host, error);
  if (error) return Error::fromCode(error);
  if (any.empty()) return Error::fromCode(asio::error::service_not_found);
  // Only the port is kept from this result; the address bound is the IPv6 wildcard, or the IPv4
  // one in the fallback.
  const auto port = any.begin()->endpoint().port();
  auto listenError = bindAndListen(acceptor, tcp::endpoint(tcp::v6(), port), true);
  // Only a missing IPv6 leads to the second try. Other errors, such as a port already in use, go
  // back to the caller.
  if (listenError && listenError.code() == asio::error::address_family_not_supported) {
    return bindAndListen(acceptor, tcp::endpoint(tcp::v4(), port), false);
  }
  return listenError;
}

// LoopGroup's accept loop pauses on these errors, from 5 ms doubling up to 640 ms and then 1000
// ms; after others it accepts again at once. ENFILE is the host's limit on open files,
// no_descriptors the process's own.
bool isResourceExhaustion(const error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory ||
         error == error_code(ENFILE, boost::system::system_category());
}

}  // namespace relay
