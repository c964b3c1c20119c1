// The source address a connection counts under, for every per-address
// limit, budget and log line: an IPv4 address (an IPv4-mapped IPv6 address
// as its IPv4) or an IPv6 /64, so that one host cannot multiply itself by
// taking more addresses of its own network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/asio.hpp"

namespace relay {

// The source address a connection counts under.
struct AddressKey {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4, or the IPv6 /64 in the first 8
  bool v4 = false;
  bool operator==(const AddressKey&) const = default;
  // "203.0.113.9" or "2001:db8:1:2::/64".
  std::string text() const;
};
AddressKey addressKey(const asio::ip::address& address);
// The inverse of AddressKey::text.
std::optional<AddressKey> addressKeyFromText(std::string_view text);

struct AddressKeyHash {
  std::size_t operator()(const AddressKey& key) const;
};

}  // namespace relay
