#include "cli/args.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

#include "cli/output.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "settings.hpp"

namespace relay::cli {
namespace {

std::vector<std::string>& argList() {
  static std::vector<std::string> list;
  return list;
}

std::optional<std::string> lookup(std::initializer_list<std::string_view> names,
                                  std::initializer_list<std::string_view> prefixes) {
  const auto& list = argList();
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& arg = list[i];
    for (const auto name : names) {
      if (arg == name && i + 1 < list.size()) return list[i + 1];
    }
    for (const auto prefix : prefixes) {
      if (arg.starts_with(prefix)) return arg.substr(prefix.size());
    }
  }
  return std::nullopt;
}

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string_view withoutDashes(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  return name;
}

bool isOneOf(std::string_view word, std::span<const std::string_view> names) {
  return std::ranges::find(names, word) != names.end();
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

}  // namespace

void setArgs(std::vector<std::string> args) { argList() = std::move(args); }

const std::vector<std::string>& args() { return argList(); }

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

std::string usageText(std::string_view name) {
  const std::string_view version = settings::Version;
  const std::string_view pool = settings::DefaultPoolURL;
  const std::string_view peers = settings::PeerDiscoveryName;
  const std::string_view addr = ":8080";
  std::string text;
  const auto line = [&text](std::string_view s) {
    text += s;
    text += '\n';
  };
  line(fmt::format("Tovarel Relay Server v{}", version));
  line("");
  line("Usage:");
  line(fmt::format("  {} <command> [options]", name));
  line("");
  line("Commands:");
  line("  start     Start the relay server (daemon mode by default)");
  line("  stop      Stop the relay server");
  line("  restart   Restart the relay server");
  line("  status    Show server status");
  line("  log       Show server logs (tail -f)");
  line("  run       Run in foreground (for debugging)");
  line("  install   Register auto-start on boot");
  line("  uninstall Remove auto-start");
  line("");
  line("Options:");
  line(fmt::format("  -a, --addr         Listen address (default: {})", addr));
  line("  -d                 Run as daemon (default for start)");
  line("  -f                 Run in foreground");
  line(
      "  --public-addr      Public address of this relay (optional, auto-detected via Cloudflare)");
  line(fmt::format("                     Peers are auto-discovered via DNS ({})", peers));
  line("  --pool             Pool URL to register with (default: none = private mode)");
  line(fmt::format("                     Pass {} to join the public pool", pool));
  line("");
  line("Examples:");
  line(fmt::format(
      "  {} start                                      # Private relay [default, no pool "
      "registration]",
      name));
  line(
      fmt::format("  {} run --pool none                            # Foreground private mode, "
                  "useful for debugging",
                  name));
  line(fmt::format("  {} start --pool {}     # Join public pool", name, pool));
  line(fmt::format("  {} start -a :9090                             # Listen on port 9090", name));
  line(fmt::format("  {} start -f                                   # Start in foreground", name));
  line(fmt::format("  {} run                                        # Run in foreground", name));
  line(fmt::format("  {} stop                                       # Stop the server", name));
  line(fmt::format("  {} status                                     # Check if running", name));
  line(fmt::format("  {} log                                        # View logs", name));
  line(fmt::format("  {} install                                    # Auto-start on boot ({})",
                   name, addr));
  line(fmt::format("  {} install -a :9090                           # Auto-start on port 9090",
                   name));
  line(fmt::format("  {} uninstall                                  # Remove auto-start", name));
  line("");
  line("Cluster mode (public IP auto-detected, peers via DNS):");
  line(fmt::format("  {} start --pool {}             # auto-detect public IP, join public pool",
                   name, pool));
  line(
      fmt::format("  {} start --public-addr 1.2.3.4:8080 --pool <url>      # manual public IP + "
                  "custom pool",
                  name));
  line("");
  return text;
}

void printUsage() {
  const auto& list = argList();
  out(usageText(baseName(list.empty() ? std::string_view() : std::string_view(list[0]))));
}

std::optional<std::string> findOption(std::string_view name) {
  const std::string withEquals = std::string(name) + '=';
  return lookup({name}, {withEquals});
}

std::string getAddr() { return lookup({"-a", "--addr"}, {"-a=", "--addr="}).value_or(":8080"); }

std::string getPoolURL() { return findOption("--pool").value_or("none"); }

std::string getPublicAddr() { return findOption("--public-addr").value_or(""); }

bool isForeground() {
  for (const auto& arg : argList()) {
    if (arg == "-f" || arg == "--foreground") return true;
  }
  return false;
}

std::optional<std::string> checkPublicAddr() {
  const std::string addr = getPublicAddr();
  if (isHostAlone(addr)) return std::nullopt;
  const auto split = splitHostPort(addr);
  const auto port = split ? parsePortNumber(split->port) : std::nullopt;
  if (port && *port != 0) return std::nullopt;
  return fmt::format(
      "relay-server: invalid value \"{}\" for --public-addr: expected a port from 1 to 65535 "
      "after the last ':' (or a host alone)",
      log::escape(addr));
}

std::vector<std::string> unknownLongOptions(std::span<const std::string_view> valued,
                                            std::span<const std::string_view> flags) {
  const auto& list = argList();
  std::vector<std::string> unknown;
  for (std::size_t i = 2; i < list.size(); ++i) {
    const std::string_view arg = list[i];
    if (isOneOf(arg, valued)) {
      ++i;  // its value, whatever it looks like
      continue;
    }
    if (!arg.starts_with("--") || isOneOf(arg, flags)) continue;
    const auto equals = arg.find('=');
    if (equals != std::string_view::npos && isOneOf(arg.substr(0, equals), valued)) continue;
    unknown.emplace_back(arg);
  }
  return unknown;
}

std::optional<std::string_view> nearestName(std::string_view word,
                                            std::span<const std::string_view> names) {
  const std::string_view bare = withoutDashes(word);
  constexpr std::size_t longestTypo = 64;  // far longer than any name: no typo of one
  if (bare.size() > longestTypo) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  for (const auto name : names) {
    const std::size_t distance = editDistance(bare, withoutDashes(name));
    // A third of the word may be wrong: "--metric" is near "--metrics", "--foo" near nothing.
    if (distance == 0 || distance * 3 > bare.size()) continue;
    if (!best || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace relay::cli
