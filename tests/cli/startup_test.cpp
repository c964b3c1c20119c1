/*
 * Checks the address text shown at startup: the port taken from a listen address, the public
 * address built from a detected IP, and the LAN list, first from fixed interfaces and then from
 * the host's own.
 */
#include "cli/startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay::cli {
namespace {

TEST(Startup, AnnouncementPort) {
  // A missing, empty or malformed port gives 8080, as does an unbracketed "::1:80", whose last
  // colon is ambiguous; "http" and "0" pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {":9090", "9090"},  {"127.0.0.1:7000", "7000"}, {"[::]:9090", "9090"}, {"[::1]:http", "http"},
      {"", "8080"},       {"host", "8080"},           {"host:", "8080"},     {"::1:80", "8080"},
      {"[::1]", "8080"},  {"[::1]x:80", "8080"},      {"a]:80", "8080"},     {"[a:80", "8080"},
      {"0.0.0.0:0", "0"},
  };
  for (const auto& [addr, port] : cases) EXPECT_EQ(announcementPort(addr), port) << addr;
}

TEST(Startup, PublicAddressFromDetected) {
  EXPECT_EQ(publicAddrFromDetected("203.0.113.7", "9090"), "203.0.113.7:9090");
  // An IPv6 address needs brackets to keep its colons apart from the port's.
  EXPECT_EQ(publicAddrFromDetected("2001:db8::1", "8080"), "[2001:db8::1]:8080");
  EXPECT_EQ(publicAddrFromDetected("", "8080"), ":8080");
}

TEST(Startup, LanEntries) {
  // Loopback, link-local, down and address-less entries drop out; the 16-byte IPv4-mapped one
  // comes out as 10.0.0.9.
  const std::vector<InterfaceAddress> addrs = {
      {"lo", true, true, {127, 0, 0, 1}},
      {"eth0", true, false, {192, 168, 1, 5}},
      {"eth0", true, false, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"eth0", true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9}},
      {"eth0", true, false, {127, 1, 2, 3}},
      {"down0", false, false, {10, 1, 1, 1}},
      {"pkt0", true, false, {}},
      {"wlan0", true, false, {172, 16, 0, 2}},
  };
  const std::vector<std::string> want = {
      "192.168.1.5:8080  [eth0]",
      "10.0.0.9:8080  [eth0]",
      "172.16.0.2:8080  [wlan0]",
  };
  // Vector equality also pins the order, which follows the input.
  EXPECT_EQ(lanEntries(addrs, "8080"), want);
  EXPECT_TRUE(lanEntries({{"lo", true, true, {127, 0, 0, 1}}}, "1").empty());
}

TEST(Startup, ListLocalIPv4SkipsLoopback) {
  // Passes with no entries, so a host without a network is fine.
  for (const auto& entry : listLocalIPv4("8080")) {
    EXPECT_TRUE(entry.find(":8080  [") != std::string::npos) << entry;
    EXPECT_FALSE(entry.starts_with("127.")) << entry;
  }
}

}  // namespace
}  // namespace relay::cli
