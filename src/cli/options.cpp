#include "cli/options.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <limits>

#include "cli/password_file.hpp"
#include "cluster/peers.hpp"
#include "common/hostport.hpp"
#include "common/text.hpp"
#include "metrics/endpoint.hpp"
#include "relay/budget.hpp"
#include "relay/proxy_header.hpp"

namespace relay::cli {
namespace {

std::optional<std::string> positiveCount(std::string_view value, const CommandLine&) {
  const auto count = parseCount(value);
  if (!count || *count == 0) return "expected a whole number of at least 1";
  return std::nullopt;
}

// Descriptors kept for the server's own use (listeners, event loops, log)
// beyond one per client connection; with --metrics, the most its endpoint
// holds on top.
constexpr std::uint64_t reservedDescriptors = 64;

std::uint64_t descriptorsKept(const CommandLine& line) {
  return reservedDescriptors + (line.metrics ? metrics::descriptorsAtMost : 0);
}

// A connection limit the open-file limit can hold: the server raises its
// soft limit to the hard one at start, so the hard limit is what counts.
std::optional<std::string> connectionLimit(std::string_view value, const CommandLine& line) {
  if (auto problem = positiveCount(value, line)) return problem;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) {
    return std::nullopt;
  }
  const std::uint64_t kept = descriptorsKept(line);
  const std::uint64_t most = limit.rlim_max > kept ? limit.rlim_max - kept : 0;
  if (*parseCount(value) <= most) return std::nullopt;
  return fmt::format(
      "at most {} connections fit the open-file limit of {} descriptors ({} kept for the server)",
      most, limit.rlim_max, kept);
}

std::optional<std::string> drainTime(std::string_view value, const CommandLine&) {
  const auto seconds = parseCount(value);
  if (!seconds || *seconds > maxDrainSeconds) {
    return fmt::format("expected a whole number of seconds, at most {}", maxDrainSeconds);
  }
  return std::nullopt;
}

std::optional<std::string> byteRate(std::string_view value, const CommandLine&) {
  const auto rate = parseByteRate(value);
  if (!rate || *rate == 0) {
    return "expected bytes per second of at least 1, optionally with K, M or G";
  }
  return std::nullopt;
}

std::optional<std::string> listenAddress(std::string_view value, const CommandLine&) {
  if (!isListenAddress(value)) return "expected host:port";
  return std::nullopt;
}

std::optional<std::string> peerList(std::string_view value, const CommandLine&) {
  if (auto [source, error] = parsePeers(value); error) {
    return fmt::format("expected a DNS name or a comma-separated list of host:port ({})",
                       error.message());
  }
  return std::nullopt;
}

// A public address without a port: no colon at all, or an IPv6 address,
// bare or in square brackets.
bool isHostAlone(std::string_view addr) {
  if (addr.find(':') == std::string_view::npos) return true;
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  in6_addr ignored{};
  return ::inet_pton(AF_INET6, std::string(addr).c_str(), &ignored) == 1;
}

// Empty, a host or IPv6 address alone, or host:port with a port from 1 to 65535.
std::optional<std::string> publicAddress(std::string_view value, const CommandLine&) {
  if (isHostAlone(value)) return std::nullopt;
  const auto split = splitHostPort(value);
  const auto port = split ? parsePortNumber(split->port) : std::nullopt;
  if (port && *port != 0) return std::nullopt;
  return "expected a port from 1 to 65535 after the last ':' (or a host alone)";
}

// Read here, before anything starts, so that "start" refuses a bad file
// itself rather than leave the daemon to fail.
std::optional<std::string> passwordFile(std::string_view value, const CommandLine&) {
  if (auto [password, error] = readPasswordFile(std::string(value)); error) {
    return error.message();
  }
  return std::nullopt;
}

std::optional<std::string> proxySources(std::string_view value, const CommandLine&) {
  if (auto [sources, error] = ProxySources::parse(value); error) {
    return fmt::format("expected a comma-separated list of addresses or CIDR networks ({})",
                       error.message());
  }
  return std::nullopt;
}

std::optional<std::string> transferBudget(std::string_view value, const CommandLine&) {
  if (!parseBudget(value)) {
    return "expected BYTES/day or BYTES/month, BYTES at least 1, optionally with K, M, G or T";
  }
  return std::nullopt;
}

using Line = CommandLine;

// The basic options first, each flag after the valued ones: the order in
// which a mistyped option's nearest name is chosen.
constexpr std::array table{
    Option{.name = "-a",
           .alias = "--addr",
           .valueName = "HOST:PORT",
           .help = "Listen address (default: :8080)",
           .value = &Line::addr},
    Option{.name = "--pool",
           .valueName = "URL",
           .help = "Pool URL to register with (default: none = private mode)",
           .value = &Line::poolURL},
    Option{.name = "--public-addr",
           .valueName = "HOST:PORT",
           .help = "Public address of this relay (optional, auto-detected via Cloudflare)",
           .value = &Line::publicAddr,
           .check = publicAddress,
           .escapeInRefusal = true},
    Option{.name = "--metrics",
           .valueName = "HOST:PORT",
           .help = "Serve /metrics and the health checks over HTTP on HOST:PORT",
           .extra = true,
           .value = &Line::metrics,
           .check = listenAddress},
    Option{.name = "--max-connections",
           .valueName = "N",
           .help = "Most client connections at once",
           .extra = true,
           .value = &Line::maxConnections,
           .check = connectionLimit},
    Option{.name = "--max-rooms-per-ip",
           .valueName = "N",
           .help = "Most waiting rooms from one source address",
           .extra = true,
           .value = &Line::maxRoomsPerIp,
           .check = positiveCount},
    Option{.name = "--max-handshakes-per-ip",
           .valueName = "N",
           .help = "Most connections in their handshake from one source address",
           .extra = true,
           .value = &Line::maxHandshakesPerIp,
           .check = positiveCount},
    Option{.name = "--max-connections-per-ip",
           .valueName = "N",
           .help = "Most open connections from one source address",
           .extra = true,
           .value = &Line::maxConnectionsPerIp,
           .check = positiveCount},
    Option{.name = "--pair-rate",
           .valueName = "BYTES",
           .help = "Bytes per second each way of each pair (suffix K, M or G)",
           .extra = true,
           .value = &Line::pairRate,
           .check = byteRate},
    Option{.name = "--total-rate",
           .valueName = "BYTES",
           .help = "Bytes per second over the whole relay (suffix K, M or G)",
           .extra = true,
           .value = &Line::totalRate,
           .check = byteRate},
    Option{.name = "--drain",
           .valueName = "SECONDS",
           .help = "On SIGINT or SIGTERM, let pairs run for up to SECONDS (at most 86400)",
           .extra = true,
           .value = &Line::drain,
           .check = drainTime},
    Option{.name = "--peers",
           .valueName = "PEERS",
           .help = "Cluster mode: the members, a DNS name or host:port,host:port,...",
           .extra = true,
           .value = &Line::peers,
           .check = peerList},
    Option{.name = "--password-file",
           .valueName = "FILE",
           .help = "Private relay: ask every room client for the password in FILE (chmod 600)",
           .extra = true,
           .value = &Line::passwordFile,
           .check = passwordFile,
           .escapeInRefusal = true,
           .isPath = true},
    Option{.name = "--budget",
           .valueName = "BYTES/PERIOD",
           .help = "Most bytes relayed per UTC day or month (e.g. 500G/month; suffix K, M, G, T)",
           .extra = true,
           .value = &Line::budget,
           .check = transferBudget,
           .escapeInRefusal = true},
    Option{.name = "--budget-per-ip",
           .valueName = "BYTES/PERIOD",
           .help = "Most bytes received from one source address per UTC day or month",
           .extra = true,
           .value = &Line::budgetPerIp,
           .check = transferBudget,
           .escapeInRefusal = true},
    Option{.name = "--proxy-protocol",
           .valueName = "CIDR,...",
           .help = "Connections from these balancers begin with a PROXY header (v1 or v2)",
           .extra = true,
           .value = &Line::proxyProtocol,
           .check = proxySources,
           .escapeInRefusal = true},
    Option{.name = "-f",
           .alias = "--foreground",
           .help = "Run in foreground",
           .flag = &Line::foreground},
    Option{.name = "-d", .help = "Run as daemon (default for start)"},
};

}  // namespace

std::span<const Option> optionTable() { return table; }

std::string CommandLine::addrOrDefault() const { return addr.value_or(":8080"); }

std::string CommandLine::poolURLOrDefault() const { return poolURL.value_or("none"); }

std::string CommandLine::publicAddrOrDefault() const { return publicAddr.value_or(""); }

std::optional<std::uint64_t> parseCount(std::string_view text) {
  return parseInteger<std::uint64_t>(text);
}

// Rates stop at G: a suffix T is not a rate anyone means.
std::optional<std::uint64_t> parseByteRate(std::string_view text) {
  if (!text.empty() && (text.back() == 'T' || text.back() == 't')) return std::nullopt;
  return parseByteSize(text);
}

bool isListenAddress(std::string_view text) {
  const auto split = splitHostPort(text);
  if (!split) return false;
  const auto port = parseCount(split->port);
  return port && *port <= 65535;
}

}  // namespace relay::cli
