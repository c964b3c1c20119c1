#include "process/launch.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#include "cli/upgrade.hpp"
#include "cluster/public_address.hpp"
#include "common/log.hpp"
#include "daemon/workdir.hpp"
#include "process/addresses.hpp"
#include "process/notify.hpp"
#include "process/running_server.hpp"
#include "process/upgrade_watcher.hpp"
#include "settings.hpp"
#include "upgrade/successor.hpp"

namespace relay::process {
namespace {

// Raises the soft limit of open descriptors to the hard limit, so the relay
// can hold as many connections as the host allows it.
void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Before any thread starts, so that every thread inherits it: a server
// started with these blocked could otherwise only be killed.
void unblockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

// Given by --public-addr, or detected and joined with the announcement
// port; empty when detection fails. Logged either way.
std::string settlePublicAddr(const cli::Settings& settings) {
  std::string publicAddr = settings.publicAddr;
  if (publicAddr.empty()) {
    log::write("Detecting public IP via Cloudflare...");
    auto [ip, err] = DetectPublicIP();
    if (err) {
      log::printf("Warning: failed to detect public IP: {}", err.message());
    } else {
      publicAddr = publicAddrFromDetected(ip, announcementPort(settings.addr));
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

// The new process takes the PID file over where the old one had it, so
// that "stop" and "status" find it.
void takeOverPidFile(std::int64_t oldPid) {
  if (daemon::readPid() != oldPid) return;
  if (Error err = daemon::writePid(::getpid())) {
    log::printf("Warning: failed to write PID file: {}", err.message());
  }
}

[[noreturn]] void startFresh(const cli::Settings& settings, UpgradeWatcher& upgrades) {
  const std::string publicAddr = settlePublicAddr(settings);
  logLanAddresses(settings.addr);
  RunningServer running(publicAddr, settings);
  running.startClusterUpkeep();
  running.preparePoolRegistration();
  running.startRegistration();
  running.writeStateFile();
  running.catchStopSignals();
  running.startMetrics(-1);
  running.startControlLoop();
  if (Error err = running.server().listen()) {
    log::fatal(fmt::format("Server error: {}", err.message()));
  }
  (void)notifyServiceManager("READY=1");
  running.serve(upgrades);
}

// The new process's side of a live upgrade: the old one keeps serving until
// this one has the listeners and connections, and keeps registering until
// this one has written its files, so that no period is missed.
[[noreturn]] void takeOver(const cli::Settings& settings, int channel, UpgradeWatcher& upgrades) {
  auto [welcome, err] = upgrade::greetOldProcess(channel, cli::UpgradeTimings{}.welcome);
  if (err) log::fatal(fmt::format("Upgrade: take-over failed: {}", err.message()));
  log::printf("Upgrade: taking over from PID {}", welcome.oldPid);
  // Announced at once: what the old process did.
  if (!welcome.publicAddr.empty()) log::printf("Public address: {}", welcome.publicAddr);
  logLanAddresses(settings.addr);
  // Made once welcomed: the old process saved the budget's usage by then.
  RunningServer running(welcome.publicAddr, settings);
  running.preparePoolRegistration();
  running.catchStopSignals();
  if (Error error = running.server().takeOver(channel, welcome.oldPid)) {
    log::fatal(fmt::format("Upgrade: take-over failed: {}", error.message()));
  }
  running.startMetrics(welcome.metricsFd);
  running.startControlLoop();
  takeOverPidFile(welcome.oldPid);
  running.writeStateFile();
  (void)notifyServiceManager(fmt::format("MAINPID={}\nREADY=1", ::getpid()));
  upgrade::confirmTakeOver(channel);
  running.startClusterUpkeep();
  running.startRegistrationInBackground();
  running.serve(upgrades);
}

}  // namespace

void runServer(const cli::Settings& settings) {
  // First, before any thread reads the environment it changes.
  const auto channel = upgrade::inheritedChannel();
  unblockStopSignals();
  UpgradeWatcher upgrades;
  log::setMicroseconds(true);
  raiseFileLimit();
  log::printf("Relay server v{} starting on {}", settings::Version, settings.addr);
  log::printf("PID: {}", ::getpid());
  if (channel) takeOver(settings, *channel, upgrades);
  startFresh(settings, upgrades);
}

}  // namespace relay::process
