#include "process/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "cli/daemon.hpp"
#include "cli/options.hpp"
#include "common/log.hpp"
#include "daemon/signals.hpp"
#include "daemon/workdir.hpp"
#include "process/notify.hpp"

namespace relay::process {
namespace {

using Clock = std::chrono::steady_clock;

// The last steps of every way out: at once, as without a drain, no
// destructor may race the server's event loops.
[[noreturn]] void exitNow(const ShutdownParts& parts) {
  if (parts.saveBudget) parts.saveBudget();
  log::flush(log::exitFlushLimit);
  ::_exit(0);
}

// Asio installs its handler without SA_RESTART. The handler it replaced had
// it: a system call of another thread that a stop signal lands on must not
// fail with EINTR.
void restartSystemCallsOn(int sig) {
  struct sigaction action {};
  if (::sigaction(sig, nullptr, &action) != 0) return;
  action.sa_flags |= SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

void removeOwnPidFile() {
  if (cli::otherServerInPidFile() == 0) daemon::removePid();
}

class Shutdown : public std::enable_shared_from_this<Shutdown> {
 public:
  Shutdown(asio::io_context& loop, ShutdownParts parts, std::optional<std::uint64_t> drainSeconds,
           DrainTimings timings)
      : signals_(loop, SIGINT, SIGTERM),
        parts_(std::move(parts)),
        drainSeconds_(drainSeconds),
        timings_(timings) {
    restartSystemCallsOn(SIGINT);
    restartSystemCallsOn(SIGTERM);
  }

  void watch() {
    signals_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error, int sig) {
          if (!error) self->onFirstSignal(sig);
        });
  }

 private:
  void onFirstSignal(int sig) {
    (void)notifyServiceManager("STOPPING=1");
    if (!drainSeconds_) endAtOnce(sig);
    asio::co_spawn(signals_.get_executor(), drain(shared_from_this(), sig, *drainSeconds_),
                   asio::detached);
    signals_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error, int second) {
          if (error) return;
          log::printf("Received signal {}, shutting down...", daemon::signalName(second));
          self->interrupted_ = true;
        });
  }

  [[noreturn]] void endAtOnce(int sig) {
    log::printf("Received signal {}, shutting down...", daemon::signalName(sig));
    parts_.services.stopAnnouncing();
    if (parts_.saveBudget) parts_.saveBudget();
    removeOwnPidFile();
    // A stalled log reader delays the exit only briefly.
    log::flush(log::exitFlushLimit);
    ::_exit(0);
  }

  // False when a second signal cut the wait short.
  template <typename Busy>
  asio::awaitable<bool> waitWhile(Busy busy, Clock::time_point until) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!interrupted_ && busy() && Clock::now() < until) {
      timer.expires_after(std::min<Clock::duration>(timings_.poll, until - Clock::now()));
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return !interrupted_;
  }

  // self keeps this alive while the coroutine runs.
  asio::awaitable<void> drain([[maybe_unused]] std::shared_ptr<Shutdown> self, int sig,
                              std::uint64_t seconds) {
    Server& server = parts_.server;
    log::printf("Received signal {}, draining {} pairs for up to {} s...", daemon::signalName(sig),
                server.Stats().first, seconds);
    server.drain();
    if (parts_.showDraining) parts_.showDraining();
    parts_.services.stopAnnouncing();

    const auto pairsLeft = [&server] { return server.Stats().first > 0; };
    const auto lingering = [&server] { return server.figures().socketsLingering > 0; };
    // Capped: a time point a few hundred years ahead overflows the clock.
    const auto limit = std::chrono::seconds(std::min(seconds, cli::maxDrainSeconds));
    bool patient = co_await waitWhile(pairsLeft, Clock::now() + limit);
    if (patient && pairsLeft()) {
      server.endPairs();
      patient = co_await waitWhile(pairsLeft, Clock::now() + timings_.endGrace);
    }
    // What the last pairs relayed reaches their peers before the exit would
    // reset the sockets still waiting for its acknowledgement.
    if (patient) co_await waitWhile(lingering, Clock::now() + timings_.endGrace);
    removeOwnPidFile();
    // The done lines of the last pairs are logged and written before the exit.
    server.settle(timings_.endGrace);
    exitNow(parts_);
  }

  asio::signal_set signals_;
  ShutdownParts parts_;
  std::optional<std::uint64_t> drainSeconds_;
  DrainTimings timings_;
  bool interrupted_ = false;  // the loop's thread alone
};

}  // namespace

void watchStopSignals(asio::io_context& loop, ShutdownParts parts,
                      std::optional<std::uint64_t> drainSeconds, DrainTimings timings) {
  std::make_shared<Shutdown>(loop, std::move(parts), drainSeconds, timings)->watch();
}

}  // namespace relay::process
