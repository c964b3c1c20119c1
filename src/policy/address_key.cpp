/*
 * Reduces an IP address to the key that per-address accounting compares and hashes, and turns keys
 * into text and back. addressKey starts from zeroed bytes and copies just the part that counts, so
 * equality and the hash can take in the full array. addressKeyFromText parses through addressKey
 * and then compares with text, so that a stored key has one spelling.
 */
#include "policy/address_key.hpp"

#include <cstring>
#include <functional>

namespace relay {

AddressKey addressKey(const asio::ip::address& address) {
  AddressKey key;
  if (address.is_v4()) {
    key.v4 = true;
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(key.bytes.data(), bytes.data(), bytes.size());
    return key;
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return addressKey(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  std::memcpy(key.bytes.data(), bytes.data(), 8);
  return key;
}

std::string AddressKey::text() const {
  if (v4) {
    asio::ip::address_v4::bytes_type four;
    std::memcpy(four.data(), bytes.data(), four.size());
    return asio::ip::address_v4(four).to_string();
  }
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::size_t AddressKeyHash::operator()(const AddressKey& key) const {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  return std::hash<std::uint64_t>()(high ^ (low * 0x9E3779B97F4A7C15ULL) ^ (key.v4 ? 1 : 0));
}

std::optional<AddressKey> addressKeyFromText(std::string_view text) {
  const bool prefix = text.ends_with("/64");
  if (prefix) text.remove_suffix(3);
  error_code error;
  const auto address = asio::ip::make_address(std::string(text), error);
  // Rejects an IPv4 address with a /64 and an IPv6 address without one: both sides are then equal.
  if (error || address.is_v4() == prefix) return std::nullopt;
  const AddressKey key = addressKey(address);
  // Only the form text() writes: a /64 with its host half zero.
  if (key.text() != std::string(text) + (prefix ? "/64" : "")) return std::nullopt;
  return key;
}

}  // namespace relay
