// Long options for running a public relay (metrics, limits, drain, cluster).
// Each is off unless given; every value is checked before anything starts,
// and "start"/"restart" hand the given ones on to the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay::cli {

struct LongOption {
  std::string_view name;
  // What a valid value looks like, when value is not one; nothing when it is.
  std::optional<std::string> (*check)(std::string_view value);
};

// The longest drain "--drain" accepts: a day, far beyond any real pair's
// last transfer, and small enough for any clock arithmetic.
inline constexpr std::uint64_t maxDrainSeconds = 86400;

// Every long option beyond the basic ones, in the order the daemon gets them.
std::span<const LongOption> longOptions();

// The line to print for the first long option given with a bad value.
std::optional<std::string> checkLongOptions();

// "--name=value" for each long option given, for the daemon's command line.
std::vector<std::string> longOptionArgs();

// The raw value of a long option ("--name value" or "--name=value", first match).
std::optional<std::string> getLongOption(std::string_view name);

// Parsers of the option values; nothing for a malformed text.
std::optional<std::uint64_t> parseCount(std::string_view text);  // a whole number
// A whole number of bytes, optionally followed by K, M or G (powers of 1024).
std::optional<std::uint64_t> parseByteRate(std::string_view text);
// host:port with a numeric port; the host may be empty (every local address).
bool isListenAddress(std::string_view text);

}  // namespace relay::cli
