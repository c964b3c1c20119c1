// The server's start-up sequence, run in this process for "run" and for
// "start -f"; a daemon started by "start" runs it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::cli {

void runServer();
// Does not return while the server runs: the process ends through the signal
// task (status 0) or the fatal path (status 1).
void runServerWithAddr(const std::string& addr);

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

// Raises the soft limit of open descriptors to the hard limit, so the relay
// can hold as many connections as the host allows it.
void raiseFileLimit();

}  // namespace relay::cli
