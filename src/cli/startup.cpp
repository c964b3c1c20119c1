#include "cli/startup.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include "cli/args.hpp"
#include "cli/budget_file.hpp"
#include "cli/cluster_mode.hpp"
#include "cli/daemon.hpp"
#include "cli/notify.hpp"
#include "cli/password_file.hpp"
#include "cli/public_relay.hpp"
#include "cli/signals.hpp"
#include "cli/upgrade.hpp"
#include "cli/workdir.hpp"
#include "cluster/public_address.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "metrics/cluster_metrics.hpp"
#include "pool/client.hpp"
#include "relay/server.hpp"
#include "settings.hpp"

namespace relay::cli {
namespace {

// getifaddrs labels an aliased IPv4 address "eth0:1"; the interface is "eth0".
std::string interfaceOf(std::string_view label) {
  return std::string(label.substr(0, label.find(':')));
}

}  // namespace

std::string announcementPort(std::string_view addr) {
  const auto split = splitHostPort(addr);
  if (!split || split->port.empty()) return "8080";
  return split->port;
}

std::string publicAddrFromDetected(std::string_view ip, std::string_view port) {
  return joinHostPort(ip, port);
}

std::vector<std::string> lanEntries(const std::vector<InterfaceAddress>& addrs,
                                    std::string_view port) {
  static constexpr std::uint8_t v4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<std::string> entries;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback) continue;
    const std::uint8_t* v4 = nullptr;
    if (a.ip.size() == 4) {
      v4 = a.ip.data();
    } else if (a.ip.size() == 16 && std::memcmp(a.ip.data(), v4InV6, sizeof v4InV6) == 0) {
      v4 = a.ip.data() + 12;
    }
    if (v4 == nullptr || v4[0] == 127) continue;
    entries.push_back(
        fmt::format("{}.{}.{}.{}:{}  [{}]", v4[0], v4[1], v4[2], v4[3], port, interfaceOf(a.name)));
  }
  return entries;
}

std::vector<std::string> listLocalIPv4(std::string_view port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  struct Ordered {
    unsigned index;
    InterfaceAddress addr;
  };
  std::vector<Ordered> found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    InterfaceAddress a;
    a.name = it->ifa_name;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET && it->ifa_netmask != nullptr) {
      sockaddr_in sin{};
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin.sin_addr);
      a.ip.assign(bytes, bytes + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6 && it->ifa_netmask != nullptr) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin6.sin6_addr);
      a.ip.assign(bytes, bytes + 16);
    } else {
      continue;
    }
    found.push_back({::if_nametoindex(interfaceOf(a.name).c_str()), std::move(a)});
  }
  // Interfaces in the system's order, each with its addresses in the order listed.
  std::stable_sort(found.begin(), found.end(),
                   [](const Ordered& x, const Ordered& y) { return x.index < y.index; });
  std::vector<InterfaceAddress> addrs;
  addrs.reserve(found.size());
  for (auto& f : found) addrs.push_back(std::move(f.addr));
  return lanEntries(addrs, port);
}

void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void runServer() { runServerWithAddr(getAddr()); }

namespace {

// Given by --public-addr, or detected and joined with the announcement
// port; empty when detection fails. Logged either way.
std::string settlePublicAddr(const std::string& addr) {
  std::string publicAddr = getPublicAddr();
  if (publicAddr.empty()) {
    log::write("Detecting public IP via Cloudflare...");
    auto [ip, err] = DetectPublicIP();
    if (err) {
      log::printf("Warning: failed to detect public IP: {}", err.message());
    } else {
      publicAddr = publicAddrFromDetected(ip, announcementPort(addr));
      log::printf("Detected public address: {}", publicAddr);
    }
  }
  if (!publicAddr.empty()) log::printf("Public address: {}", publicAddr);
  return publicAddr;
}

void logLanAddresses(const std::string& addr) {
  const auto lan = listLocalIPv4(announcementPort(addr));
  if (!lan.empty()) {
    log::printf("Local addresses (LAN, {}):", lan.size());
    for (const auto& entry : lan) log::printf("  {}", entry);
  }
}

// The registrar for the pool URL, not yet started; none for "none" or
// without a public address.
std::shared_ptr<pool::Registrar> makeRegistrar(const std::string& poolURL,
                                               const std::string& publicAddr,
                                               const std::shared_ptr<Server>& server) {
  if (poolURL == "none") {
    log::write("Pool registration: disabled (--pool none)");
    return nullptr;
  }
  if (publicAddr.empty()) return nullptr;
  auto registrar = pool::NewRegistrar(poolURL, publicAddr, "");
  registrar->SetStatsFunc([server] { return server->Stats(); });
  return registrar;
}

// Registers once, then every period.
void startRegistrar(pool::Registrar& registrar, const std::string& publicAddr,
                    const std::string& poolURL) {
  registrar.Start();
  log::printf("Pool registration: {} \u2192 {}", publicAddr, poolURL);
}

void writeStateFile(const std::string& poolURL, const std::string& publicAddr,
                    const std::string& addr) {
  if (const auto owner = otherServerInPidFile()) {
    log::printf("State file left to the running server (PID: {})", owner);
  } else if (Error err = writeDaemonState(poolURL, publicAddr, addr)) {
    log::printf("Warning: write state file failed: {}", err.message());
  }
}

// A new process of an upgrade takes the PID file over where the old one had
// it, so that "stop" and "status" find it.
void takeOverPidFile(std::int64_t oldPid) {
  if (readPid() != oldPid) return;
  if (Error err = writePid(::getpid())) {
    log::printf("Warning: failed to write PID file: {}", err.message());
  }
}

}  // namespace

void runServerWithAddr(const std::string& addr) {
  // First, before any thread reads the environment it changes.
  const auto upgradeChannel = inheritedUpgradeChannel();
  // Before any thread starts, so that every thread inherits it: a server
  // started with these blocked could otherwise only be killed.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  prepareForUpgrades();
  log::setMicroseconds(true);
  raiseFileLimit();
  log::printf("Relay server v{} starting on {}", settings::Version, addr);
  log::printf("PID: {}", ::getpid());

  Welcome welcome;
  if (upgradeChannel) {
    Error err;
    std::tie(welcome, err) = greetOldProcess(*upgradeChannel, UpgradeTimings{}.welcome);
    if (err) log::fatal(fmt::format("Upgrade: take-over failed: {}", err.message()));
    log::printf("Upgrade: taking over from PID {}", welcome.oldPid);
    if (!welcome.publicAddr.empty()) log::printf("Public address: {}", welcome.publicAddr);
  }
  const CommandLine& line = commandLine();
  // A new process of an upgrade announces what the old one did, at once.
  const std::string publicAddr = upgradeChannel ? welcome.publicAddr : settlePublicAddr(addr);
  logLanAddresses(addr);

  // The server and the registrar live as long as the process.
  // Its usage is written to its file until the process ends.
  static const std::unique_ptr<BudgetKeeper> budgetKeeper = startBudget(line);
  ServerConfig config = serverConfigFromOptions(line);
  if (budgetKeeper) config.budget = budgetKeeper->budget();
  std::shared_ptr<Server> server = NewServer(addr, config);
  applyPasswordFile(*server, line.passwordFile);
  const auto cluster = attachClusterMode(*server, addr, publicAddr, line);
  if (cluster && !upgradeChannel) cluster->Start();
  const std::string poolURL = getPoolURL();
  const auto registrar = makeRegistrar(poolURL, publicAddr, server);
  if (!upgradeChannel) {
    if (registrar) startRegistrar(*registrar, publicAddr, poolURL);
    writeStateFile(poolURL, publicAddr, addr);
  }

  auto& signals = SignalQueue::instance();
  signals.notify(SIGINT);
  registerExtraSignals(signals);
  if (upgradeChannel) {
    if (Error err = server->takeOver(*upgradeChannel, welcome.oldPid)) {
      log::fatal(fmt::format("Upgrade: take-over failed: {}", err.message()));
    }
  }
  // Process-wide, like the logger: the signal task and the endpoint's
  // thread use them until the process ends.
  static metrics::Registry registry;
  addRelayCollectors(registry, server);
  if (cluster) {
    registry.add(
        [cluster](metrics::Exposition& out) { metrics::collectCluster(out, cluster->counts()); });
  }
  static std::unique_ptr<metrics::Endpoint> endpoint =
      startMetricsEndpoint(registry, server, line, welcome.metricsFd);
  const auto stopServices = [registrar, cluster] {
    if (registrar) registrar->Stop();
    if (cluster) cluster->Stop();
  };
  std::thread([&signals, stopServices, server, drain = drainSeconds(line)] {
    const int sig = signals.wait();
    (void)notifyServiceManager("STOPPING=1");
    const auto saveBudget = [] {
      if (budgetKeeper) budgetKeeper->stop();
    };
    if (drain) drainAndExit(sig, *drain, *server, endpoint.get(), stopServices, saveBudget);
    log::printf("Received signal {}, shutting down...", signalName(sig));
    stopServices();
    saveBudget();
    if (otherServerInPidFile() == 0) removePid();
    // At once: connections are not drained, and no destructor may race the
    // server's event loops. A stalled log reader delays this only briefly.
    log::flush(log::exitFlushLimit);
    ::_exit(0);
  }).detach();

  if (upgradeChannel) {
    takeOverPidFile(welcome.oldPid);
    writeStateFile(poolURL, publicAddr, addr);
    (void)notifyServiceManager(fmt::format("MAINPID={}\nREADY=1", ::getpid()));
    confirmUpgrade(*upgradeChannel);
    // No registration period missed: the old process registered until now.
    if (cluster) cluster->Start();
    if (registrar) {
      std::thread([registrar, publicAddr, poolURL] {
        startRegistrar(*registrar, publicAddr, poolURL);
      }).detach();
    }
  } else {
    if (Error err = server->listen()) log::fatal(fmt::format("Server error: {}", err.message()));
    (void)notifyServiceManager("READY=1");
  }
  // The new process of an upgrade reads the budget's usage once welcomed.
  const auto saveBudgetUsage = [] {
    if (budgetKeeper) budgetKeeper->save();
  };
  watchForUpgrades({server, publicAddr, endpoint.get(), stopServices, saveBudgetUsage});
  server->serve();
  // serve returns only once a new process has taken over; the upgrade's
  // thread ends this process.
  for (;;) ::pause();
}

}  // namespace relay::cli
