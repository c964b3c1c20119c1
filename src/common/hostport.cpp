/*
 * Takes host:port texts apart and joins them by the position of colons and brackets; whether the
 * host is a real address is not checked, and a port's digits and range are checked only in
 * parsePortNumber.
 */
#include "common/hostport.hpp"

#include <fmt/format.h>

namespace relay {

std::optional<HostPort> splitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t hostStart = 0;  // no '[' may follow these positions
  size_t hostEnd = 0;    // no ']' may follow this position
  if (hostport.front() == '[') {
    const size_t close = hostport.find(']');
    // The bracket must close right before the last colon: "[::1]:80" has them at 4 and 5, while
    // "[::1]" has its last colon at 2 and is refused.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = hostport.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', hostStart) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', hostEnd) != std::string_view::npos) return std::nullopt;
  // The port may come out empty, as for "host:".
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string joinHostPort(std::string_view host, unsigned port) {
  return joinHostPort(host, std::to_string(port));
}

std::optional<std::uint16_t> parsePortNumber(std::string_view port) {
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value never exceeds 655359 and cannot wrap, however long the
    // text.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace relay
