#include "process/upgrade_watcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "common/log.hpp"
#include "daemon/workdir.hpp"
#include "process/new_process.hpp"
#include "process/notify.hpp"
#include "upgrade/channel.hpp"
#include "upgrade/outcome.hpp"
#include "upgrade/successor.hpp"

namespace relay::process {

using namespace std::chrono_literals;

// Whoever asked for the upgrade under way: each hears its outcome.
class UpgradeWatcher::Requesters {
 public:
  // False when an upgrade is under way already, or over for good: the
  // sender hears that one's outcome.
  bool add(pid_t sender) {
    const std::lock_guard lock(mutex_);
    if (final_) {
      upgrade::tellOutcome(sender, *final_);
      return false;
    }
    waiting_.push_back(sender);
    return !std::exchange(busy_, true);
  }

  // Tells everyone waiting. After a final outcome (this process ends) a
  // later request hears it at once; otherwise the next starts an upgrade.
  void tell(const std::string& outcome, bool final) {
    const std::lock_guard lock(mutex_);
    for (const pid_t requester : waiting_) upgrade::tellOutcome(requester, outcome);
    waiting_.clear();
    busy_ = final;
    if (final) final_ = outcome;
  }

 private:
  std::mutex mutex_;
  bool busy_ = false;
  std::vector<pid_t> waiting_;
  std::optional<std::string> final_;
};

namespace {

// SIGUSR2 hands its sender's PID to the watcher through a pipe (one write
// of a pid_t, which a pipe never splits); the handler touches nothing else.
// Asio's signal_set would not tell the sender.
int requestWrite = -1;

extern "C" void onUpgradeSignal(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const pid_t sender = info != nullptr ? info->si_pid : 0;
  [[maybe_unused]] const auto n = ::write(requestWrite, &sender, sizeof sender);
  errno = savedErrno;
}

// The read end of the request pipe, with SIGUSR2 caught from now on.
int catchUpgradeRequests() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) log::fatal("upgrade signal: pipe failed");
  requestWrite = fds[1];
  // A burst of signals must never block the handler: extra requests are dropped.
  ::fcntl(requestWrite, F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_sigaction = onUpgradeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGUSR2, &action, nullptr);
  return fds[0];
}

// Started by a service manager that listens to no notification (a unit
// without Type=notify): its main process's exit would end the service, the
// new process with it.
bool isUnderManagerWithoutNotify() {
  const char* invocation = std::getenv("INVOCATION_ID");
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  return invocation != nullptr && *invocation != '\0' &&
         (notifySocket == nullptr || *notifySocket == '\0');
}

using Requesters = UpgradeWatcher::Requesters;

Error welcomeNewProcess(int channel, NewProcess& child, const UpgradeParts& parts,
                        const cli::UpgradeTimings& timings) {
  auto [hello, error] = upgrade::receive(channel, timings.hello);
  if (error) {
    if (auto ending = child.ending(1s)) {
      return Error(fmt::format("the new process (PID: {}) {}", child.pid(), *ending));
    }
    return error.wrap(fmt::format("no hello from the new process (PID: {}): ", child.pid()));
  }
  if (hello.bytes != fmt::format("hello {}", child.pid())) {
    return Error("unexpected hello from the new process: " + log::excerpt(hello.bytes));
  }
  std::vector<int> fds;
  if (parts.endpoint != nullptr) fds.push_back(parts.endpoint->listenerDescriptor());
  if (parts.saveFiles) parts.saveFiles();
  const auto welcome = upgrade::welcomeText(::getpid(), parts.publicAddr);
  if (Error sent = upgrade::send(channel, welcome, fds)) return sent.wrap("welcome: ");
  return {};
}

// The outcome, one line (a reason that spans lines is joined with blanks),
// told to whoever asked and left in the work directory when it can be. The
// log is written out first: whoever hears the outcome finds its lines there.
void announce(Requesters& requesters, std::string text, bool final) {
  std::ranges::replace(text, '\n', ' ');
  log::flush(log::exitFlushLimit);
  requesters.tell(text, final);
  (void)writeFile(cli::getUpgradeResultFile(), text + "\n");
}

// After the hand-over: the new process's word that it serves, its PID file
// written. An error when it ended first: the connections it took are lost.
Error awaitServing(int channel, NewProcess& child, const cli::UpgradeTimings& timings) {
  const auto until = std::chrono::steady_clock::now() + timings.done;
  auto [done, error] = upgrade::receive(channel, timings.done);
  if (!error && done.bytes == "done") return {};
  // A channel closed before the limit comes a moment before the exit status.
  const bool closed = error && std::chrono::steady_clock::now() < until;
  if (auto ending = child.ending(closed ? timings.done : 0ms)) {
    return Error(
        fmt::format("the new process (PID: {}) {} after taking the connections over; they are lost",
                    child.pid(), *ending));
  }
  // Alive but silent: as far as can be told, it serves.
  log::printf("Upgrade: no word from the new process after the hand-over: {}",
              error ? error.message() : "unexpected answer");
  return {};
}

// The new process ended after the hand-over: this one, accepting again, is
// the server once more, for the PID file and the service manager.
void serveAgain(pid_t child) {
  if (daemon::readPid() == child) (void)daemon::writePid(::getpid());
  (void)notifyServiceManager(fmt::format("MAINPID={}\nREADY=1", ::getpid()));
}

// After the new process took everything and serves: stops what would
// otherwise run twice, and exits.
[[noreturn]] void handOverDone(Requesters& requesters, pid_t child, const UpgradeParts& parts) {
  log::printf("Upgrade: PID {} has taken over; exiting", child);
  // A service manager that hears only its main process (NotifyAccess=main)
  // learns the successor from this one, before it exits.
  (void)notifyServiceManager(fmt::format("MAINPID={}", child));
  announce(requesters, fmt::format("upgraded {}", child), true);
  if (parts.services != nullptr) parts.services->stopAll();
  log::flush(log::exitFlushLimit);
  // At once, as on a signal: no destructor may race the event loops.
  ::_exit(0);
}

// One upgrade. Returns only when it failed, everything it started undone
// (but the connections of a new process that ended after taking them).
Error attemptUpgrade(Requesters& requesters, const std::string& exe, const UpgradeParts& parts,
                     const cli::UpgradeTimings& timings) {
  ChannelPair channel;
  if (Error error = channel.open()) return error;
  log::printf("Upgrade: starting {}", exe);
  auto [pid, startError] = startNewProcess(exe, cli::args(), channel.theirs());
  if (startError) return startError;
  NewProcess child(pid);
  channel.closeTheirs();
  if (Error error = welcomeNewProcess(channel.ours(), child, parts, timings)) return error;
  bool tookOver = false;
  const auto serving = [&]() -> Error {
    tookOver = true;
    return awaitServing(channel.ours(), child, timings);
  };
  if (Error error = parts.server->handOver(channel.ours(), timings.handOver, serving)) {
    if (tookOver) {
      serveAgain(child.pid());
      return error;
    }
    // A moment for a new process that failed to say why in the log itself.
    if (auto ending = child.ending(500ms)) {
      return error.wrap(fmt::format("the new process (PID: {}) {}: ", child.pid(), *ending));
    }
    return error.wrap("hand-over: ");
  }
  child.tookOver();
  handOverDone(requesters, child.pid(), parts);
}

}  // namespace

UpgradeWatcher::UpgradeWatcher()
    : underManagerWithoutNotify_(isUnderManagerWithoutNotify()),
      requesters_(std::make_unique<Requesters>()) {
  if (auto [exe, error] = daemon::executablePath(); !error) executable_ = exe;
  requestRead_ = catchUpgradeRequests();
}

UpgradeWatcher::~UpgradeWatcher() {
  if (attempt_.joinable()) attempt_.join();
}

void UpgradeWatcher::watch(asio::io_context& loop, UpgradeParts parts,
                           cli::UpgradeTimings timings) {
  parts_ = std::move(parts);
  timings_ = timings;
  requests_ = std::make_unique<asio::posix::stream_descriptor>(loop, requestRead_);
  asio::post(loop, [this] { awaitRequest(); });
}

void UpgradeWatcher::awaitRequest() {
  asio::async_read(*requests_, asio::buffer(&sender_, sizeof sender_),
                   [this](const boost::system::error_code& error, std::size_t) {
                     if (error) return;
                     onRequest(sender_);
                     awaitRequest();
                   });
}

void UpgradeWatcher::onRequest(pid_t sender) {
  if (!requesters_->add(sender)) {
    log::write("Upgrade: already under way; SIGUSR2 ignored");
    return;
  }
  // The previous attempt has told its outcome: its thread is ending.
  if (attempt_.joinable()) attempt_.join();
  attempt_ = std::thread([this] {
    const Error error = attempt();
    log::printf("Upgrade failed: {}", error.message());
    announce(*requesters_, "failed " + error.message(), false);
  });
}

Error UpgradeWatcher::attempt() {
  if (underManagerWithoutNotify_) {
    return Error(
        "the service manager would stop the service, the new process with it, when this process "
        "exits (INVOCATION_ID is set, NOTIFY_SOCKET is not); run it under the package's unit "
        "(Type=notify, NotifyAccess=all) or use systemctl restart");
  }
  if (executable_.empty()) return Error("the executable's path is unknown");
  return attemptUpgrade(*requesters_, executable_, parts_, timings_);
}

}  // namespace relay::process
