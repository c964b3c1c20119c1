#include "cli/args.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <utility>

#include "cli/output.hpp"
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

}  // namespace relay::cli
