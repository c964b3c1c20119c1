/*
 * Builds a server with its budget, password and cluster, then brings up the other parts as the
 * caller asks for them. Background work is described as Service records and handed to services_,
 * while budget saving and the stop signals use the control loop's context and so wait until that
 * loop runs. The order of calls matters: preparePoolRegistration comes before either way of
 * starting registration, startMetrics before startControlLoop, and serve last, since it does not
 * return.
 */
#include "process/running_server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "cli/daemon.hpp"
#include "common/log.hpp"
#include "daemon/workdir.hpp"
#include "metrics/cluster_metrics.hpp"
#include "policy/password_file.hpp"
#include "process/cluster_mode.hpp"
#include "process/relay_setup.hpp"
#include "process/shutdown.hpp"

namespace relay::process {
namespace {

// The registrar for the pool URL, not yet started; none for "none" or
// without a public address.
std::shared_ptr<pool::Registrar> makeRegistrar(const std::string& poolURL,
                                               const std::string& publicAddr,
                                               const std::shared_ptr<Server>& server) {
  // Tested before the address, so the log line appears even when the public address is unknown.
  if (poolURL == "none") {
    log::write("Pool registration: disabled (--pool none)");
    return nullptr;
  }
  // The null result makes both ways of starting registration do nothing.
  if (publicAddr.empty()) return nullptr;
  auto registrar = pool::NewRegistrar(poolURL, publicAddr, "");
  registrar->SetStatsFunc([server] { return server->Stats(); });
  return registrar;
}

// The budget's usage written to its file every period, on the control loop.
class PeriodicSave : public std::enable_shared_from_this<PeriodicSave> {
 public:
  PeriodicSave(asio::io_context& loop, std::shared_ptr<BudgetStore> store,
               std::chrono::milliseconds period)
      : timer_(loop), store_(std::move(store)), period_(period) {}

  void start() {
    // Posted, not called, because the caller may be on another thread while the timer and stopped_
    // belong to the loop's. The captured pointer keeps this object alive until the handler has
    // run.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->next(); });
  }
  void stop() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      // The cancel alone is not enough: a wait that has already expired has its handler queued
      // without an error, and only the flag stops that one.
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  void next() {
    // Catches a stop that ran before the start.
    if (stopped_) return;
    timer_.expires_after(period_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (error || self->stopped_) return;
      self->store_->save();
      // The timer is set again only after save returns, so saves do not overlap and a slow one
      // delays the next: with a period of 60 s and a save of 2 s, they begin 62 s apart.
      self->next();
    });
  }

  asio::steady_timer timer_;
  const std::shared_ptr<BudgetStore> store_;
  const std::chrono::milliseconds period_;
  bool stopped_ = false;  // the loop's thread alone
};

// Sets the password of the file of --password-file on server, when given.
// Ends the process through the log's fatal path when the file cannot be read.
void applyPasswordFile(Server& server, const std::optional<std::string>& path) {
  if (!path) return;
  auto [password, err] = readPasswordFile(*path);
  // Ending here keeps a server that was told to require a password from running without one.
  if (err) log::fatal(fmt::format("Password file {}: {}", log::escape(*path), err.message()));
  server.setPassword(std::move(password));
  log::write("Password: required of every room client (--password-file)");
}

}  // namespace

// Only a reference to settings is kept, so the caller's object must outlive this one. The members
// are initialized in the order the header declares them, which has loop_ and budget_ ready before
// the body uses them.
RunningServer::RunningServer(std::string publicAddr, const cli::Settings& settings,
                             BudgetFileTimings budgetTimings)
    : publicAddr_(std::move(publicAddr)),
      settings_(settings),
      budgetTimings_(budgetTimings),
      budget_(openBudgetStore(settings.budget, getBudgetFile())) {
  // The control loop has no thread yet; what the saving posts to its context waits there until
  // startControlLoop.
  if (budget_) services_.start(budgetSaving());
  ServerConfig config = serverConfigFromSettings(settings);
  // Set before NewServer receives the config, so the server counts against the same budget that
  // the store saves.
  if (budget_) config.budget = budget_->budget();
  server_ = NewServer(settings.addr, config);
  applyPasswordFile(*server_, settings.passwordFile);
  cluster_ = attachClusterMode(*server_, settings.addr, publicAddr_, settings);
}

void RunningServer::preparePoolRegistration() {
  registrar_ = makeRegistrar(settings_.poolURL, publicAddr_, server_);
}

Service RunningServer::budgetSaving() {
  auto saving = std::make_shared<PeriodicSave>(loop_.context(), budget_, budgetTimings_.save);
  return {.name = "budget store",
          .start = [saving] { saving->start(); },
          .stop = [saving] { saving->stop(); },
          .object = saving};
}

void RunningServer::startClusterUpkeep() {
  if (!cluster_) return;
  services_.start({.name = "cluster upkeep",
                   .start = [cluster = cluster_] { cluster->Start(); },
                   .stop = [cluster = cluster_] { cluster->Stop(); },
                   .announces = true,
                   .object = cluster_});
}

namespace {

// Registers once, then every period.
Service registration(const std::shared_ptr<pool::Registrar>& registrar,
                     const std::string& publicAddr, const std::string& poolURL) {
  return {.name = "pool registration",
          .start =
              [registrar, publicAddr, poolURL] {
                registrar->Start();
                log::printf("Pool registration: {} \u2192 {}", publicAddr, poolURL);
              },
          .stop = [registrar] { registrar->Stop(); },
          .announces = true,
          .object = registrar};
}

}  // namespace

void RunningServer::startRegistration() {
  // There is no registrar when the pool is "none", when the public address is unknown, or before
  // preparePoolRegistration has run.
  if (registrar_) services_.start(registration(registrar_, publicAddr_, settings_.poolURL));
}

void RunningServer::startRegistrationInBackground() {
  if (registrar_) {
    services_.startInBackground(registration(registrar_, publicAddr_, settings_.poolURL));
  }
}

void RunningServer::writeStateFile() const {
  // A take-over updates the PID file before it calls this; otherwise the old process named there
  // could count as the other server, and the state file would not be written.
  if (const auto owner = cli::otherServerInPidFile()) {
    log::printf("State file left to the running server (PID: {})", owner);
  } else if (Error err = daemon::writeDaemonState(settings_.poolURL, publicAddr_, settings_.addr)) {
    log::printf("Warning: write state file failed: {}", err.message());
  }
}

void RunningServer::catchStopSignals() {
  const auto saveBudget = [budget = budget_] {
    if (budget) budget->save();
  };
  // Read when a drain begins, on the loop, which runs once the endpoint is open.
  const auto showDraining = [this] {
    // Looked up through this because endpoint_ is still null when the signals are set up and is
    // filled by startMetrics later. It stays null without --metrics.
    if (endpoint_) endpoint_->setDraining();
  };
  watchStopSignals(loop_.context(), {*server_, showDraining, services_, saveBudget},
                   settings_.drainSeconds);
}

void RunningServer::startMetrics(int inheritedFd) {
  addRelayCollectors(registry_, server_);
  if (cluster_) {
    registry_.add([cluster = cluster_](metrics::Exposition& out) {
      metrics::collectCluster(out, cluster->counts());
    });
  }
  // This opens the listener and adds the readiness collector; the endpoint is started only below,
  // when the collectors of this class are all in the registry.
  endpoint_ = openMetricsEndpoint(registry_, server_, settings_, inheritedFd);
  if (!endpoint_) return;
  services_.start({.name = "metrics endpoint",
                   .start = [endpoint = endpoint_] { endpoint->start(); },
                   .stop = [endpoint = endpoint_] { endpoint->stop(); },
                   .object = endpoint_});
}

void RunningServer::startControlLoop() { loop_.start(); }

void RunningServer::serve(UpgradeWatcher& upgrades) {
  const auto saveBudget = [budget = budget_] {
    if (budget) budget->save();
  };
  // Comes before the server's serve, which holds this thread until a take-over. The bare endpoint
  // pointer is null without --metrics and otherwise stays valid, as the member owns the endpoint
  // and this method never returns.
  upgrades.watch(loop_.context(), {server_, publicAddr_, endpoint_.get(), &services_, saveBudget});
  server_->serve();
  // serve returns only once a new process has taken over; the upgrade's
  // thread ends this process.
  for (;;) ::pause();
}

}  // namespace relay::process
