#include "cli/options.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "cli/args.hpp"
#include "cluster/peers.hpp"
#include "common/hostport.hpp"
#include "metrics/endpoint.hpp"

namespace relay::cli {
namespace {

std::optional<std::string> positiveCount(std::string_view value) {
  const auto count = parseCount(value);
  if (!count || *count == 0) return "expected a whole number of at least 1";
  return std::nullopt;
}

// Descriptors kept for the server's own use (listeners, event loops, log)
// beyond one per client connection; with --metrics, the most its endpoint
// holds on top.
constexpr std::uint64_t reservedDescriptors = 64;

std::uint64_t descriptorsKept() {
  return reservedDescriptors + (getLongOption("--metrics") ? metrics::descriptorsAtMost : 0);
}

// A connection limit the open-file limit can hold: the server raises its
// soft limit to the hard one at start, so the hard limit is what counts.
std::optional<std::string> connectionLimit(std::string_view value) {
  if (auto problem = positiveCount(value)) return problem;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) {
    return std::nullopt;
  }
  const std::uint64_t kept = descriptorsKept();
  const std::uint64_t most = limit.rlim_max > kept ? limit.rlim_max - kept : 0;
  if (*parseCount(value) <= most) return std::nullopt;
  return fmt::format(
      "at most {} connections fit the open-file limit of {} descriptors ({} kept for the server)",
      most, limit.rlim_max, kept);
}

std::optional<std::string> drainTime(std::string_view value) {
  const auto seconds = parseCount(value);
  if (!seconds || *seconds > maxDrainSeconds) {
    return fmt::format("expected a whole number of seconds, at most {}", maxDrainSeconds);
  }
  return std::nullopt;
}

std::optional<std::string> byteRate(std::string_view value) {
  const auto rate = parseByteRate(value);
  if (!rate || *rate == 0) {
    return "expected bytes per second of at least 1, optionally with K, M or G";
  }
  return std::nullopt;
}

std::optional<std::string> listenAddress(std::string_view value) {
  if (!isListenAddress(value)) return "expected host:port";
  return std::nullopt;
}

std::optional<std::string> peers(std::string_view value) {
  if (auto [source, error] = parsePeers(value); error) {
    return fmt::format("expected a DNS name or a comma-separated list of host:port ({})",
                       error.message());
  }
  return std::nullopt;
}

constexpr std::array options{
    LongOption{"--metrics", listenAddress},
    LongOption{"--max-connections", connectionLimit},
    LongOption{"--max-rooms-per-ip", positiveCount},
    LongOption{"--max-handshakes-per-ip", positiveCount},
    LongOption{"--max-connections-per-ip", positiveCount},
    LongOption{"--pair-rate", byteRate},
    LongOption{"--total-rate", byteRate},
    LongOption{"--drain", drainTime},
    LongOption{"--peers", peers},
};

}  // namespace

std::span<const LongOption> longOptions() { return options; }

std::optional<std::string> getLongOption(std::string_view name) { return findOption(name); }

std::optional<std::string> checkLongOptions() {
  for (const auto& option : options) {
    const auto value = getLongOption(option.name);
    if (!value) continue;
    if (auto expected = option.check(*value)) {
      return fmt::format("relay-server: invalid value \"{}\" for {}: {}", *value, option.name,
                         *expected);
    }
  }
  return std::nullopt;
}

std::vector<std::string> longOptionArgs() {
  std::vector<std::string> list;
  for (const auto& option : options) {
    if (auto value = getLongOption(option.name)) {
      list.push_back(fmt::format("{}={}", option.name, *value));
    }
  }
  return list;
}

std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parseByteRate(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        break;
    }
  }
  if (shift != 0) text.remove_suffix(1);
  const auto count = parseCount(text);
  if (!count || *count > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return *count << shift;
}

bool isListenAddress(std::string_view text) {
  const auto split = splitHostPort(text);
  if (!split) return false;
  const auto port = parseCount(split->port);
  return port && *port <= 65535;
}

}  // namespace relay::cli
