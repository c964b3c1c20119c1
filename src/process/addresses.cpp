/*
 * Builds the address texts a server announces. listLocalIPv4 copies the system's address list into
 * plain InterfaceAddress values and sorts them by interface; lanEntries then filters and formats
 * these without any system call, so it works on any list given to it.
 */
#include "process/addresses.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/hostport.hpp"

namespace relay::process {
namespace {

// getifaddrs labels an aliased IPv4 address "eth0:1"; the interface is "eth0".
std::string interfaceOf(std::string_view label) {
  // Without a colon, find gives npos and the whole label is kept.
  return std::string(label.substr(0, label.find(':')));
}

}  // namespace

std::string announcementPort(std::string_view addr) {
  const auto split = splitHostPort(addr);
  if (!split || split->port.empty()) return "8080";
  return split->port;
}

std::string publicAddrFromDetected(std::string_view ip, std::string_view port) {
  return joinHostPort(ip, port);
}

std::vector<std::string> lanEntries(const std::vector<InterfaceAddress>& addrs,
                                    std::string_view port) {
  // The prefix of an IPv4 address mapped into IPv6 (::ffff:a.b.c.d); the last four of the 16 bytes
  // are the IPv4 address.
  static constexpr std::uint8_t v4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<std::string> entries;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback) continue;
    const std::uint8_t* v4 = nullptr;
    if (a.ip.size() == 4) {
      v4 = a.ip.data();
    } else if (a.ip.size() == 16 && std::memcmp(a.ip.data(), v4InV6, sizeof v4InV6) == 0) {
      v4 = a.ip.data() + 12;
    }
    // Other IPv6 addresses leave v4 null. The test for 127 also drops loopback addresses set on an
    // interface that lacks the loopback flag.
    if (v4 == nullptr || v4[0] == 127) continue;
    entries.push_back(
        fmt::format("{}.{}.{}.{}:{}  [{}]", v4[0], v4[1], v4[2], v4[3], port, interfaceOf(a.name)));
  }
  return entries;
}

std::vector<std::string> listLocalIPv4(std::string_view port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  struct Ordered {
    unsigned index;
    InterfaceAddress addr;
  };
  std::vector<Ordered> found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    InterfaceAddress a;
    a.name = it->ifa_name;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET && it->ifa_netmask != nullptr) {
      sockaddr_in sin{};
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      // The address is in network byte order, so its bytes in memory are already a, b, c, d on any
      // host.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin.sin_addr);
      a.ip.assign(bytes, bytes + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6 && it->ifa_netmask != nullptr) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin6.sin6_addr);
      a.ip.assign(bytes, bytes + 16);
    } else {
      continue;
    }
    // Looking up the bare name sorts "eth0:1" along with "eth0". A failed lookup gives 0, which
    // sorts first. The braces evaluate left to right, so the name is read before a is moved from;
    // swapping the members of Ordered would break that.
    found.push_back({::if_nametoindex(interfaceOf(a.name).c_str()), std::move(a)});
  }
  // Interfaces in the system's order, each with its addresses in the order listed.
  std::stable_sort(found.begin(), found.end(),
                   [](const Ordered& x, const Ordered& y) { return x.index < y.index; });
  std::vector<InterfaceAddress> addrs;
  addrs.reserve(found.size());
  for (auto& f : found) addrs.push_back(std::move(f.addr));
  return lanEntries(addrs, port);
}

}  // namespace relay::process
