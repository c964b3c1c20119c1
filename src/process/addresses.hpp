// The addresses a starting server announces: the port of its listen
// address, its public address, and this host's LAN addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::process {

// The port announced for the listen address: its port as written, or "8080"
// when it has none or cannot be split.
std::string announcementPort(std::string_view addr);

// The public address for a detected IP and the announcement port.
std::string publicAddrFromDetected(std::string_view ip, std::string_view port);

struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> ip;  // 4 or 16 bytes; empty for an address that is not IP
};
// Entries "a.b.c.d:port  [name]" for the LAN IPv4 addresses among addrs, in
// the given order.
std::vector<std::string> lanEntries(const std::vector<InterfaceAddress>& addrs,
                                    std::string_view port);
// The same for this host's interfaces, in interface order; empty on failure.
std::vector<std::string> listLocalIPv4(std::string_view port);

}  // namespace relay::process
