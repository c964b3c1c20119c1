// Small text helpers shared by the relay, its client and their HTTP peers.
#pragma once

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

// A whole number of bytes with an optional suffix K, M, G or T (either case,
// powers of 1024): nothing when malformed or beyond 64 bits.
std::optional<std::uint64_t> parseByteSize(std::string_view text);

}  // namespace relay
