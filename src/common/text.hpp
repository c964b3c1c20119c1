// Small text helpers shared by the relay, its client and their HTTP peers.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// Case folding of ASCII letters only, whatever the locale: protocol words,
// header names and host names are ASCII.
std::string asciiLower(std::string_view text);
bool equalsNoCase(std::string_view a, std::string_view b);
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// "[a b c]", the way lists appear in log lines.
std::string listText(const std::vector<std::string>& items);

// A decimal number filling all of text: no blanks, no '+', a '-' only for a
// signed T; nothing when malformed or beyond T's range.
template <std::integral T>
std::optional<T> parseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A whole number of bytes with an optional suffix K, M, G or T (either case,
// powers of 1024): nothing when malformed or beyond 64 bits.
std::optional<std::uint64_t> parseByteSize(std::string_view text);

// The password a password file holds, for the relay and its client alike:
// the whole content less one final "\n" (as echo writes it). Other line
// ends and lines are part of it.
std::string passwordOfFile(std::string content);

}  // namespace relay
