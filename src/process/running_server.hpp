// A running server and everything that lives as long as its process: the
// relay core's server, its background services, the metrics registry and
// the control loop. A fresh start and a take-over each build one and bring
// it up in their own order; from then on the two are the same process.
#pragma once

#include <memory>
#include <string>

#include "cli/options.hpp"
#include "cluster/upkeep.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/registry.hpp"
#include "policy/budget_store.hpp"
#include "pool/client.hpp"
#include "process/control_loop.hpp"
#include "process/services.hpp"
#include "process/upgrade_watcher.hpp"
#include "relay/server.hpp"

namespace relay::process {

class RunningServer {
 public:
  // The server of the settings on their address, announced as publicAddr (empty when
  // unknown): its budget read from its file and saved to it from now on,
  // its password and cluster mode set, nothing started.
  RunningServer(std::string publicAddr, const cli::Settings& settings,
                BudgetFileTimings budgetTimings = {});
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  Server& server() { return *server_; }
  const std::string& publicAddr() const { return publicAddr_; }

  // The pool registrar, made now, started later; logs when there is none.
  void preparePoolRegistration();

  // Each service of the process, started here; registration also on the
  // owner's thread, so that a first registration delays nothing.
  void startClusterUpkeep();
  void startRegistration();
  void startRegistrationInBackground();

  // The state file for "status", unless another server owns it.
  void writeStateFile() const;

  // SIGINT and SIGTERM end the process from now on, once the loop runs.
  void catchStopSignals();
  // The metrics endpoint of --metrics, on inheritedFd when not -1.
  void startMetrics(int inheritedFd);

  // From now on the stop signals (and later the upgrade requests) are served.
  void startControlLoop();
  // Watches for upgrade requests, then serves until a new process has taken
  // over; the control loop or the upgrade watcher ends the process.
  [[noreturn]] void serve(UpgradeWatcher& upgrades);

 private:
  Service budgetSaving();

  const std::string publicAddr_;
  const cli::Settings& settings_;
  const BudgetFileTimings budgetTimings_;
  ControlLoop loop_;
  std::shared_ptr<BudgetStore> budget_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<ClusterUpkeep> cluster_;
  std::shared_ptr<pool::Registrar> registrar_;
  metrics::Registry registry_;
  std::shared_ptr<metrics::Endpoint> endpoint_;
  // Declared last: released first, joining every service's threads.
  Services services_;
};

}  // namespace relay::process
