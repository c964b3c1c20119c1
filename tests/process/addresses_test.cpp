/*
 * Checks the address text derived from a listen address, a detected public IP and the host's
 * network interfaces. The first three tests feed fixed input to the functions and compare exact
 * results. The last one queries the real host, so it can check only the form of the entries and
 * not which ones there are.
 */
#include "process/addresses.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace relay::process {
namespace {

TEST(Addresses, AnnouncementPort) {
  // A port is taken only from a well-formed host:port, with an IPv6 host in brackets; otherwise
  // the result is 8080. So "::1:80" falls back, as its last colon could belong to the address. The
  // port need not be a number: "http" comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {":9090", "9090"},  {"127.0.0.1:7000", "7000"}, {"[::]:9090", "9090"}, {"[::1]:http", "http"},
      {"", "8080"},       {"host", "8080"},           {"host:", "8080"},     {"::1:80", "8080"},
      {"[::1]", "8080"},  {"[::1]x:80", "8080"},      {"a]:80", "8080"},     {"[a:80", "8080"},
      {"0.0.0.0:0", "0"},
  };
  for (const auto& [addr, port] : cases) EXPECT_EQ(announcementPort(addr), port) << addr;
}

TEST(Addresses, PublicAddressFromDetected) {
  EXPECT_EQ(publicAddrFromDetected("203.0.113.7", "9090"), "203.0.113.7:9090");
  // An IPv6 address gets brackets, so that its own colons cannot be taken for the one before the
  // port.
  EXPECT_EQ(publicAddrFromDetected("2001:db8::1", "8080"), "[2001:db8::1]:8080");
  EXPECT_EQ(publicAddrFromDetected("", "8080"), ":8080");
}

TEST(Addresses, LanEntries) {
  using Addrs = std::vector<InterfaceAddress>;
  using Entries = std::vector<std::string>;
  const std::vector<std::uint8_t> linkLocal6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                1,    2,    3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    Addrs addrs;
    std::string port;
    Entries want;
  };
  const Case cases[] = {
      {"a mixed host",
       {
           {"lo", true, true, {127, 0, 0, 1}},
           {"eth0", true, false, {192, 168, 1, 5}},
           {"eth0", true, false, linkLocal6},
           {"eth0", true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9}},
           {"eth0", true, false, {127, 1, 2, 3}},
           {"down0", false, false, {10, 1, 1, 1}},
           {"pkt0", true, false, {}},
           {"wlan0", true, false, {172, 16, 0, 2}},
       },
       "8080",
       {"192.168.1.5:8080  [eth0]", "10.0.0.9:8080  [eth0]", "172.16.0.2:8080  [wlan0]"}},
      {"aliased addresses show the interface",
       {{"eth0", true, false, {192, 168, 1, 5}},
        {"eth0:1", true, false, {192, 168, 1, 6}},
        {"eth0:backup", true, false, {10, 0, 0, 1}}},
       "9090",
       {"192.168.1.5:9090  [eth0]", "192.168.1.6:9090  [eth0]", "10.0.0.1:9090  [eth0]"}},
      {"a service name as port",
       {{"br-1", true, false, {10, 2, 0, 1}}},
       "http",
       {"10.2.0.1:http  [br-1]"}},
      {"only loopback", {{"lo", true, true, {127, 0, 0, 1}}}, "1", {}},
      {"only IPv6", {{"eth0", true, false, linkLocal6}}, "8080", {}},
      {"nothing listed", {}, "8080", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lanEntries(c.addrs, c.port), c.want) << c.name;
}

TEST(Addresses, ListLocalIPv4SkipsLoopback) {
  // A host with no suitable address gives an empty list, which passes.
  for (const auto& entry : listLocalIPv4("8080")) {
    EXPECT_TRUE(entry.find(":8080  [") != std::string::npos) << entry;
    EXPECT_FALSE(entry.starts_with("127.")) << entry;
  }
}

}  // namespace
}  // namespace relay::process
