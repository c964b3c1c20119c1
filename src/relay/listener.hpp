// Opening the relay's listener and preparing accepted connections.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "runtime/asio.hpp"

namespace relay {

// Listens on "host:port". An empty host serves every local address, IPv4 and
// IPv6 alike (one dual-stack socket, or IPv4 alone where the host has no
// IPv6); a numeric host serves that address; a host name is resolved and its
// first address served. Accepted connections come with TCP keep-alive
// (first probe after 30 s, then every 15 s, 9 probes) and no write
// coalescing.
Error openListener(tcp::acceptor& acceptor, std::string_view addr);

// Accept failures that mean the process or host ran out of a resource.
bool isResourceExhaustion(const error_code& error);

}  // namespace relay
