// The old process's half of a live upgrade. SIGUSR2 asks for one (its
// sender hears the outcome); the watcher, on the control loop, starts the
// executable found at the path this process was started from, with its own
// arguments, welcomes it over the channel, hands the server over and exits.
// The new process's half is in src/upgrade/successor.hpp.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cli/upgrade.hpp"
#include "metrics/endpoint.hpp"
#include "process/services.hpp"
#include "relay/server.hpp"
#include "runtime/asio.hpp"

namespace relay::process {

// What the old process hands over and what it stops once a new one has
// taken over. Nothing it holds is deregistered: the new process registers
// the same things.
struct UpgradeParts {
  std::shared_ptr<Server> server;
  std::string publicAddr;
  metrics::Endpoint* endpoint = nullptr;
  Services* services = nullptr;
  // Just before the new process is welcomed, which it awaits before it
  // reads its files: writes what they must hold by then.
  std::function<void()> saveFiles;
};

class UpgradeWatcher {
 public:
  // At the start of a server process: remembers the executable's path and
  // catches SIGUSR2 from now on, keeping requests until watch.
  UpgradeWatcher();
  // Joins an attempt under way.
  ~UpgradeWatcher();
  UpgradeWatcher(const UpgradeWatcher&) = delete;
  UpgradeWatcher& operator=(const UpgradeWatcher&) = delete;

  // Once the process serves: runs an upgrade for each request, one at a time
  // (a request during one joins it and hears its outcome), each on the
  // watcher's thread. On success it stops the services and ends the process
  // with status 0; on failure it logs "Upgrade failed: <reason>" and the
  // server goes on as before.
  void watch(asio::io_context& loop, UpgradeParts parts, cli::UpgradeTimings timings = {});

  // Whoever asked for the upgrade under way: each hears its outcome.
  class Requesters;

 private:
  void awaitRequest();
  void onRequest(pid_t sender);
  // Returns only when it failed.
  Error attempt();

  std::string executable_;
  bool underManagerWithoutNotify_ = false;
  int requestRead_ = -1;
  std::unique_ptr<Requesters> requesters_;
  std::unique_ptr<asio::posix::stream_descriptor> requests_;
  pid_t sender_ = 0;  // the request being read
  UpgradeParts parts_;
  cli::UpgradeTimings timings_;
  std::thread attempt_;
};

}  // namespace relay::process
