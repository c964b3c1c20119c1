/*
 * Binds each command-line option to its raw text in CommandLine and to a small parser that fills
 * Settings, through one constant table. A parser returns nothing when it accepts a value, else a
 * text saying what would be valid. It assigns to settings only after its checks have passed, so a
 * refused value leaves the default in place. Most parsers look at the value alone, but
 * connectionLimit also consults the raw command line and the process's descriptor limit, and
 * passwordFile reads the named file. The getters of CommandLine take their defaults from the same
 * rows, so a default is changed in the table and nowhere else here.
 */
#include "cli/options.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/hostport.hpp"
#include "common/text.hpp"
#include "metrics/endpoint.hpp"
#include "policy/password_file.hpp"

namespace relay::cli {
namespace {

using Refusal = std::optional<std::string>;

// Accepts any text, the empty one included, so "-a" and "--pool" are never refused at this stage.
// The target member is a template argument because Option::parse is a plain function pointer and
// cannot carry it as state; the unused CommandLine parameter is there to match that pointer's
// signature.
template <std::string Settings::*member>
Refusal text(std::string_view value, const CommandLine&, Settings& settings) {
  settings.*member = std::string(value);
  return std::nullopt;
}

// Zero is refused because 0 in Settings means "no limit": accepting "0" would turn the
// strictest-looking limit into none. The target is written only on success.
Refusal countOfAtLeastOne(std::string_view value, std::uint64_t& into) {
  const auto count = parseCount(value);
  if (!count || *count == 0) return "expected a whole number of at least 1";
  into = *count;
  return std::nullopt;
}

template <std::uint64_t Settings::*member>
Refusal positiveCount(std::string_view value, const CommandLine&, Settings& settings) {
  return countOfAtLeastOne(value, settings.*member);
}

// Descriptors kept for the server's own use (listeners, event loops, log)
// beyond one per client connection; with --metrics, the most its endpoint
// holds on top.
constexpr std::uint64_t reservedDescriptors = 64;

// Looks at the raw line rather than settings.metrics, so the result does not depend on which
// option is parsed first. A "--metrics" value that is itself refused still counts here.
std::uint64_t descriptorsKept(const CommandLine& line) {
  return reservedDescriptors + (line.metrics ? metrics::descriptorsAtMost : 0);
}

// A connection limit the open-file limit can hold: the server raises its
// soft limit to the hard one at start, so the hard limit is what counts.
Refusal connectionLimit(std::string_view value, const CommandLine& line, Settings& settings) {
  std::uint64_t count = 0;
  if (auto problem = countOfAtLeastOne(value, count)) return problem;
  rlimit limit{};
  const std::uint64_t kept = descriptorsKept(line);
  // When the limit cannot be read or is infinite, there is nothing to compare with and every count
  // of at least 1 is accepted.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
    // The subtraction is unsigned, so a hard limit at or below the kept share must give 0 instead
    // of wrapping to a huge number; every count is then refused. With a hard limit of 1024 and no
    // "--metrics", 64 are kept and most is 960: 960 passes, 961 is refused.
    const std::uint64_t most = limit.rlim_max > kept ? limit.rlim_max - kept : 0;
    if (count > most) {
      return fmt::format(
          "at most {} connections fit the open-file limit of {} descriptors ({} kept for the "
          "server)",
          most, limit.rlim_max, kept);
    }
  }
  settings.maxConnections = count;
  return std::nullopt;
}

// Zero is valid here, unlike for the counts and rates: drainSeconds is optional, so a given "0"
// stays distinct from an option not given. 86400 passes and 86401 is refused.
Refusal drainTime(std::string_view value, const CommandLine&, Settings& settings) {
  const auto seconds = parseCount(value);
  if (!seconds || *seconds > maxDrainSeconds) {
    return fmt::format("expected a whole number of seconds, at most {}", maxDrainSeconds);
  }
  settings.drainSeconds = *seconds;
  return std::nullopt;
}

// Shared by the pair and total rates. A rate of 0 is refused for the same reason as a count of 0:
// it would read as unlimited.
template <std::uint64_t Settings::*member>
Refusal byteRate(std::string_view value, const CommandLine&, Settings& settings) {
  const auto rate = parseByteRate(value);
  if (!rate || *rate == 0) {
    return "expected bytes per second of at least 1, optionally with K, M or G";
  }
  settings.*member = *rate;
  return std::nullopt;
}

// Stores into settings.metrics, and the table uses it for "--metrics" alone; the server's own
// listen address goes through the text parser instead.
Refusal listenAddress(std::string_view value, const CommandLine&, Settings& settings) {
  if (!isListenAddress(value)) return "expected host:port";
  settings.metrics = std::string(value);
  return std::nullopt;
}

Refusal peerList(std::string_view value, const CommandLine&, Settings& settings) {
  // The source is moved into settings only once the error has been ruled out; the parser's own
  // message is put in brackets after the expected form.
  auto [source, error] = parsePeers(value);
  if (error) {
    return fmt::format("expected a DNS name or a comma-separated list of host:port ({})",
                       error.message());
  }
  settings.peers = std::move(source);
  return std::nullopt;
}

// A public address without a port: no colon at all, or an IPv6 address,
// bare or in square brackets.
bool isHostAlone(std::string_view addr) {
  // The empty text has no colon either, so it counts as a host alone and publicAddress accepts it.
  if (addr.find(':') == std::string_view::npos) return true;
  // The brackets come off only when they enclose the whole text. "[::1]" is tested as "::1" and is
  // a host alone, while "[::1]:443" keeps its bracket, fails the IPv6 test and goes on to the port
  // check.
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  in6_addr ignored{};
  // The copy gives inet_pton the terminating NUL that a string_view does not promise. Only the
  // verdict matters, not the parsed address. A bare "2001:db8::1:443" is valid IPv6 as a whole, so
  // its last group is taken as part of the address and not as a port; a port needs the bracketed
  // form.
  return ::inet_pton(AF_INET6, std::string(addr).c_str(), &ignored) == 1;
}

// Empty, a host or IPv6 address alone, or host:port with a port from 1 to 65535.
Refusal publicAddress(std::string_view value, const CommandLine&, Settings& settings) {
  // The host-alone test has to come first: a bare IPv6 address contains colons, and its last group
  // would otherwise be judged as a port.
  if (!isHostAlone(value)) {
    const auto split = splitHostPort(value);
    const auto port = split ? parsePortNumber(split->port) : std::nullopt;
    if (!port || *port == 0) {
      return "expected a port from 1 to 65535 after the last ':' (or a host alone)";
    }
  }
  settings.publicAddr = std::string(value);
  return std::nullopt;
}

// Read here, before anything starts, so that "start" refuses a bad file
// itself rather than leave the daemon to fail.
Refusal passwordFile(std::string_view value, const CommandLine&, Settings& settings) {
  // The password itself is dropped after this trial read; settings keep just the path.
  if (auto [password, error] = readPasswordFile(std::string(value)); error) {
    return error.message();
  }
  settings.passwordFile = std::string(value);
  return std::nullopt;
}

Refusal proxySources(std::string_view value, const CommandLine&, Settings& settings) {
  auto [sources, error] = ProxySources::parse(value);
  if (error) {
    return fmt::format("expected a comma-separated list of addresses or CIDR networks ({})",
                       error.message());
  }
  settings.proxySources = std::move(sources);
  return std::nullopt;
}

// One parser for both budget scopes: the template argument picks the total or the per-source cap,
// so giving one option leaves the other cap as it was.
template <BudgetCap BudgetLimits::*scope>
Refusal transferBudget(std::string_view value, const CommandLine&, Settings& settings) {
  const auto cap = parseBudget(value);
  if (!cap) {
    return "expected BYTES/day or BYTES/month, BYTES at least 1, optionally with K, M, G or T";
  }
  settings.budget.*scope = *cap;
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
           .value = &Line::addr,
           .defaultValue = ":8080",
           .parse = text<&Settings::addr>},
    Option{.name = "--pool",
           .valueName = "URL",
           .help = "Pool URL to register with (default: none = private mode)",
           .value = &Line::poolURL,
           .defaultValue = "none",
           .parse = text<&Settings::poolURL>},
    Option{.name = "--public-addr",
           .valueName = "HOST:PORT",
           .help = "Public address of this relay (optional, auto-detected via Cloudflare)",
           .value = &Line::publicAddr,
           .parse = publicAddress,
           .escapeInRefusal = true},
    Option{.name = "--metrics",
           .valueName = "HOST:PORT",
           .help = "Serve /metrics and the health checks over HTTP on HOST:PORT",
           .extra = true,
           .value = &Line::metrics,
           .parse = listenAddress},
    Option{.name = "--max-connections",
           .valueName = "N",
           .help = "Most client connections at once",
           .extra = true,
           .value = &Line::maxConnections,
           .parse = connectionLimit},
    Option{.name = "--max-rooms-per-ip",
           .valueName = "N",
           .help = "Most waiting rooms from one source address",
           .extra = true,
           .value = &Line::maxRoomsPerIp,
           .parse = positiveCount<&Settings::maxRoomsPerIp>},
    Option{.name = "--max-handshakes-per-ip",
           .valueName = "N",
           .help = "Most connections in their handshake from one source address",
           .extra = true,
           .value = &Line::maxHandshakesPerIp,
           .parse = positiveCount<&Settings::maxHandshakesPerIp>},
    Option{.name = "--max-connections-per-ip",
           .valueName = "N",
           .help = "Most open connections from one source address",
           .extra = true,
           .value = &Line::maxConnectionsPerIp,
           .parse = positiveCount<&Settings::maxConnectionsPerIp>},
    Option{.name = "--pair-rate",
           .valueName = "BYTES",
           .help = "Bytes per second each way of each pair (suffix K, M or G)",
           .extra = true,
           .value = &Line::pairRate,
           .parse = byteRate<&Settings::pairRate>},
    Option{.name = "--total-rate",
           .valueName = "BYTES",
           .help = "Bytes per second over the whole relay (suffix K, M or G)",
           .extra = true,
           .value = &Line::totalRate,
           .parse = byteRate<&Settings::totalRate>},
    Option{.name = "--drain",
           .valueName = "SECONDS",
           .help = "On SIGINT or SIGTERM, let pairs run for up to SECONDS (at most 86400)",
           .extra = true,
           .value = &Line::drain,
           .parse = drainTime},
    Option{.name = "--peers",
           .valueName = "PEERS",
           .help = "Cluster mode: the members, a DNS name or host:port,host:port,...",
           .extra = true,
           .value = &Line::peers,
           .parse = peerList},
    Option{.name = "--password-file",
           .valueName = "FILE",
           .help = "Private relay: ask every room client for the password in FILE (chmod 600)",
           .extra = true,
           .value = &Line::passwordFile,
           .parse = passwordFile,
           .escapeInRefusal = true,
           .isPath = true},
    Option{.name = "--budget",
           .valueName = "BYTES/PERIOD",
           .help = "Most bytes relayed per UTC day or month (e.g. 500G/month; suffix K, M, G, T)",
           .extra = true,
           .value = &Line::budget,
           .parse = transferBudget<&BudgetLimits::total>,
           .escapeInRefusal = true},
    Option{.name = "--budget-per-ip",
           .valueName = "BYTES/PERIOD",
           .help = "Most bytes received from one source address per UTC day or month",
           .extra = true,
           .value = &Line::budgetPerIp,
           .parse = transferBudget<&BudgetLimits::perSource>,
           .escapeInRefusal = true},
    Option{.name = "--proxy-protocol",
           .valueName = "CIDR,...",
           .help = "Connections from these balancers begin with a PROXY header (v1 or v2)",
           .extra = true,
           .value = &Line::proxyProtocol,
           .parse = proxySources,
           .escapeInRefusal = true},
    Option{.name = "-f",
           .alias = "--foreground",
           .help = "Run in foreground",
           .flag = &Line::foreground},
    Option{.name = "-d", .help = "Run as daemon (default for start)"},
};

}  // namespace

// The span refers to the constant table, which has static storage, so it stays valid for the life
// of the program.
std::span<const Option> optionTable() { return table; }

namespace {

// A value given as empty text is returned as it is, since only an absent one takes the default.
// The name must be the first name of a row, because aliases are not searched and the lookup result
// is used without a test: "-a" is found, "--addr" would not be.
std::string orDefault(const std::optional<std::string>& value, std::string_view name) {
  if (value) return *value;
  const auto option = std::ranges::find(table, name, &Option::name);
  return std::string(option->defaultValue);
}

}  // namespace

std::string CommandLine::addrOrDefault() const { return orDefault(addr, "-a"); }

std::string CommandLine::poolURLOrDefault() const { return orDefault(poolURL, "--pool"); }

// The row for this option sets no default, so an option not given yields the empty string.
std::string CommandLine::publicAddrOrDefault() const {
  return orDefault(publicAddr, "--public-addr");
}

std::optional<std::uint64_t> parseCount(std::string_view text) {
  return parseInteger<std::uint64_t>(text);
}

// Rates stop at G: a suffix T is not a rate anyone means.
std::optional<std::uint64_t> parseByteRate(std::string_view text) {
  // The emptiness test must stay in front, as back() on an empty view is undefined. "10T" and
  // "10t" end here, while "10G" goes on to parseByteSize, which the budgets' larger units do not
  // affect.
  if (!text.empty() && (text.back() == 'T' || text.back() == 't')) return std::nullopt;
  return parseByteSize(text);
}

bool isListenAddress(std::string_view text) {
  const auto split = splitHostPort(text);
  if (!split) return false;
  // The port is parsed as a 64-bit number and then compared, so 65536 is seen as too large instead
  // of being cut down to a 16-bit 0. Port 0 itself passes, unlike in publicAddress, which needs a
  // port that clients can reach.
  const auto port = parseCount(split->port);
  return port && *port <= 65535;
}

}  // namespace relay::cli
