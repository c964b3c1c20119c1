// Splitting and joining "host:port" texts (an IPv6 host in square brackets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct HostPort {
  std::string host;
  std::string port;
};

// host and port of host:port (a host holding colons in square brackets);
// nothing when the text is not of that form.
std::optional<HostPort> splitHostPort(std::string_view hostport);

// host:port, a host holding colons (an IPv6 address) in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, unsigned port);

// A port written as decimal digits only (no sign, no blanks) of at most
// 65535; nothing otherwise.
std::optional<std::uint16_t> parsePortNumber(std::string_view port);

}  // namespace relay
