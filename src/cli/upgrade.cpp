#include "cli/upgrade.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "cli/daemon.hpp"
#include "cli/notify.hpp"
#include "cli/output.hpp"
#include "cli/workdir.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "upgrade/channel.hpp"
#include "upgrade/outcome.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace relay::cli {
namespace {

// The descriptor number the new process finds its channel under.
constexpr int childChannelFd = 3;

// Where the executable was when this process started: an upgrade runs what
// is at that path now, typically a newer build installed over it.
std::string& startedExecutable() {
  static std::string path;
  return path;
}

// Started by a service manager that listens to no notification (a unit
// without Type=notify): its main process's exit would end the service, the
// new process with it.
bool& underManagerWithoutNotify() {
  static bool under = false;
  return under;
}

// SIGUSR2 hands its sender's PID to the watcher through a pipe (one write
// of a pid_t, which a pipe never splits); the handler touches nothing else.
int requestRead = -1;
int requestWrite = -1;

extern "C" void onUpgradeSignal(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const pid_t sender = info != nullptr ? info->si_pid : 0;
  [[maybe_unused]] const auto n = ::write(requestWrite, &sender, sizeof sender);
  errno = savedErrno;
}

// Whoever asked for the upgrade under way: each hears its outcome.
class Requesters {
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

Requesters& requesters() {
  static Requesters all;
  return all;
}

// The value of "key=value" among the lines of text; empty when absent.
std::string lineValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

bool isUpgradeChannel(int fd) {
  int type = 0;
  int domain = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
  return type == SOCK_SEQPACKET && domain == AF_UNIX;
}

// This process's environment for the new one: the channel's number in place
// of any the old process was given.
std::vector<std::string> childEnvironment() {
  const std::string prefix = fmt::format("{}=", upgradeChannelVariable);
  std::vector<std::string> list;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) list.emplace_back(*entry);
  }
  list.push_back(fmt::format("{}{}", prefix, childChannelFd));
  return list;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the new process with the arguments of this one, its standard
// descriptors, and channel as descriptor 3; nothing else is inherited.
std::pair<pid_t, Error> startNewProcess(const std::string& exe, int channel) {
  // Above 3 first, so that the dup2 below always makes a fresh descriptor
  // without close-on-exec.
  const int high = ::fcntl(channel, F_DUPFD_CLOEXEC, childChannelFd + 1);
  if (high < 0) return {-1, errnoError("duplicate", "upgrade channel")};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, high, childChannelFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, childChannelFd + 1);
  startWithDefaultSignals(attr);

  std::vector<std::string> arguments = args();
  std::vector<std::string> environment = childEnvironment();
  const auto argv = pointersTo(arguments);
  const auto envp = pointersTo(environment);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(high);
  if (rc != 0) {
    const Error cause = Error::fromCode({rc, boost::system::system_category()});
    return {-1, cause.wrap("start " + exe + ": ")};
  }
  return {child, {}};
}

std::string endingOf(int status) {
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("was killed by signal {}", WTERMSIG(status));
  return "ended";
}

// The new process of one attempt, killed and reaped unless it took over.
class NewProcess {
 public:
  explicit NewProcess(pid_t pid) : pid_(pid) {}
  NewProcess(const NewProcess&) = delete;
  NewProcess& operator=(const NewProcess&) = delete;
  ~NewProcess() {
    if (ended_ || tookOver_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  void tookOver() { tookOver_ = true; }

  // How it ended, when it has or does within limit (a closed channel comes
  // a moment before the exit status).
  std::optional<std::string> ending(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return endingOf(status);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_;
  bool ended_ = false;
  bool tookOver_ = false;
};

class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    for (const int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeTheirs() {
    ::close(ends[1]);
    ends[1] = -1;
  }
  int ours() const { return ends[0]; }

  int ends[2] = {-1, -1};
};

Error welcomeNewProcess(int channel, NewProcess& child, const UpgradeServices& services,
                        const UpgradeTimings& timings) {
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
  if (services.endpoint != nullptr) fds.push_back(services.endpoint->listenerDescriptor());
  if (services.saveFiles) services.saveFiles();
  const auto welcome =
      fmt::format("welcome\nold-pid={}\npublic-addr={}\n", ::getpid(), services.publicAddr);
  if (Error sent = upgrade::send(channel, welcome, fds)) return sent.wrap("welcome: ");
  return {};
}

// The outcome, one line (a reason that spans lines is joined with blanks),
// told to whoever asked and left in the work directory when it can be. The
// log is written out first: whoever hears the outcome finds its lines there.
void announce(std::string text, bool final) {
  std::ranges::replace(text, '\n', ' ');
  log::flush(log::exitFlushLimit);
  requesters().tell(text, final);
  (void)writeFile(getUpgradeResultFile(), text + "\n");
}

// After the hand-over: the new process's word that it serves, its PID file
// written. An error when it ended first: the connections it took are lost.
Error awaitServing(int channel, NewProcess& child, const UpgradeTimings& timings) {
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
  if (readPid() == child) (void)writePid(::getpid());
  (void)notifyServiceManager(fmt::format("MAINPID={}\nREADY=1", ::getpid()));
}

// After the new process took everything and serves: stops what would
// otherwise run twice, and exits.
[[noreturn]] void handOverDone(pid_t child, const UpgradeServices& services) {
  log::printf("Upgrade: PID {} has taken over; exiting", child);
  // A service manager that hears only its main process (NotifyAccess=main)
  // learns the successor from this one, before it exits.
  (void)notifyServiceManager(fmt::format("MAINPID={}", child));
  announce(fmt::format("upgraded {}", child), true);
  if (services.endpoint != nullptr) services.endpoint->stop();
  if (services.stopServices) services.stopServices();
  log::flush(log::exitFlushLimit);
  // At once, as on a signal: no destructor may race the event loops.
  ::_exit(0);
}

// One upgrade. Returns only when it failed, everything it started undone
// (but the connections of a new process that ended after taking them).
Error attemptUpgrade(const UpgradeServices& services, const UpgradeTimings& timings) {
  if (underManagerWithoutNotify()) {
    return Error(
        "the service manager would stop the service, the new process with it, when this process "
        "exits (INVOCATION_ID is set, NOTIFY_SOCKET is not); run it under the package's unit "
        "(Type=notify, NotifyAccess=all) or use systemctl restart");
  }
  const std::string& exe = startedExecutable();
  if (exe.empty()) return Error("the executable's path is unknown");
  Channel channel;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel.ends) != 0) {
    return errnoError("socketpair", "upgrade channel");
  }
  log::printf("Upgrade: starting {}", exe);
  auto [pid, startError] = startNewProcess(exe, channel.ends[1]);
  if (startError) return startError;
  NewProcess child(pid);
  // Ours alone from now on: the new process's end closes when it ends.
  channel.closeTheirs();
  if (Error error = welcomeNewProcess(channel.ours(), child, services, timings)) return error;
  bool tookOver = false;
  const auto serving = [&]() -> Error {
    tookOver = true;
    return awaitServing(channel.ours(), child, timings);
  };
  if (Error error = services.server->handOver(channel.ours(), timings.handOver, serving)) {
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
  handOverDone(child.pid(), services);
}

}  // namespace

std::string getUpgradeResultFile() { return joinPath(getWorkDir(), upgradeResultFileName); }

void prepareForUpgrades() {
  if (auto [exe, error] = executablePath(); !error) startedExecutable() = exe;
  const char* invocation = std::getenv("INVOCATION_ID");
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  underManagerWithoutNotify() = invocation != nullptr && *invocation != '\0' &&
                                (notifySocket == nullptr || *notifySocket == '\0');
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) log::fatal("upgrade signal: pipe failed");
  requestRead = fds[0];
  requestWrite = fds[1];
  // A burst of signals must never block the handler: extra requests are dropped.
  ::fcntl(requestWrite, F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_sigaction = onUpgradeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGUSR2, &action, nullptr);
}

namespace {

// The channel the environment names, when it names one this process holds.
std::optional<int> channelInEnvironment() {
  const char* value = std::getenv(std::string(upgradeChannelVariable).c_str());
  if (value == nullptr) return std::nullopt;
  const auto fd = parseInteger<std::int64_t>(value);
  if (!fd || *fd < 0 || *fd > INT32_MAX || !isUpgradeChannel(static_cast<int>(*fd))) {
    return std::nullopt;
  }
  return static_cast<int>(*fd);
}

}  // namespace

bool isTakingOver() { return channelInEnvironment().has_value(); }

std::optional<int> inheritedUpgradeChannel() {
  const auto fd = channelInEnvironment();
  ::unsetenv(std::string(upgradeChannelVariable).c_str());
  if (fd) ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::pair<Welcome, Error> greetOldProcess(int channel, std::chrono::milliseconds limit) {
  if (Error error = upgrade::send(channel, fmt::format("hello {}", ::getpid()))) {
    return {{}, error.wrap("hello: ")};
  }
  auto [message, error] = upgrade::receive(channel, limit);
  if (error) return {{}, error.wrap("welcome: ")};
  Welcome welcome;
  const auto oldPid = parseInteger<std::int64_t>(lineValue(message.bytes, "old-pid"));
  if (!message.bytes.starts_with("welcome\n") || !oldPid) {
    return {{}, Error("unexpected welcome: " + log::excerpt(message.bytes))};
  }
  welcome.oldPid = *oldPid;
  welcome.publicAddr = lineValue(message.bytes, "public-addr");
  if (!message.fds.empty()) {
    welcome.metricsFd = message.fds.front();
    message.fds.erase(message.fds.begin());
  }
  return {std::move(welcome), {}};
}

void confirmUpgrade(int channel) {
  (void)upgrade::send(channel, "done");
  ::close(channel);
}

void watchForUpgrades(UpgradeServices services, UpgradeTimings timings) {
  auto shared = std::make_shared<const UpgradeServices>(std::move(services));
  std::thread([services = std::move(shared), timings] {
    for (;;) {
      pid_t sender = 0;
      const ssize_t n = ::read(requestRead, &sender, sizeof sender);
      if (n < 0 && errno == EINTR) continue;
      if (n != sizeof sender) return;
      if (!requesters().add(sender)) {
        log::write("Upgrade: already under way; SIGUSR2 ignored");
        continue;
      }
      std::thread([services, timings] {
        const Error error = attemptUpgrade(*services, timings);
        log::printf("Upgrade failed: {}", error.message());
        announce("failed " + error.message(), false);
      }).detach();
    }
  }).detach();
}

namespace {

// Which version of the result file is there: a result counts only once the
// file has changed since the request, since it may hold an earlier one.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{status.st_ino, status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_size};
}

// The outcome as the old process tells it (a file holds it too, for a
// server of an earlier version, which only writes the file).
class OutcomeWatch {
 public:
  explicit OutcomeWatch(std::int64_t server)
      : server_(static_cast<pid_t>(server)),
        file_(getUpgradeResultFile()),
        before_(stampOf(file_)),
        inbox_(upgrade::OutcomeInbox::open()) {}

  // Waits at most limit.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    if (auto told = inbox_.second ? std::nullopt : inbox_.first.receive(server_, limit)) {
      return told;
    }
    if (inbox_.second) std::this_thread::sleep_for(limit);
    return fromFile();
  }

 private:
  std::optional<std::string> fromFile() const {
    if (stampOf(file_) == before_) return std::nullopt;
    auto [text, error] = readFile(file_);
    // One whole line: a shorter read is a write under way.
    if (error || !text.ends_with('\n')) return std::nullopt;
    text.pop_back();
    return text;
  }

  pid_t server_;
  std::string file_;
  std::optional<FileStamp> before_;
  std::pair<upgrade::OutcomeInbox, Error> inbox_;
};

}  // namespace

int upgradeServer(const UpgradeTimings& timings) {
  const auto pid = readPid();
  if (pid == 0) {
    out("Server is not running (no PID file)\n");
    return 1;
  }
  if (!isProcessRunning(pid)) {
    outf("Server is not running (stale PID: {})\n", pid);
    removePid();
    return 1;
  }
  outf("Upgrading relay server (PID: {})...\n", pid);
  // Ready to hear the outcome before asking for it.
  OutcomeWatch watch(pid);
  if (::kill(static_cast<pid_t>(pid), SIGUSR2) != 0) {
    outf("Upgrade failed: {}\n", errnoError("signal", "PID " + std::to_string(pid)).message());
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() + timings.command;
  std::optional<std::string> result;
  while (!(result = watch.next(timings.commandPoll))) {
    if (!isProcessRunning(pid)) {
      result = watch.next(0ms);
      if (!result) result = "failed the server ended without finishing the upgrade";
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      result =
          fmt::format("failed no outcome within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(timings.command).count());
      break;
    }
  }
  if (const auto newPid =
          parseInteger<std::int64_t>(result->starts_with("upgraded ") ? result->substr(9) : "")) {
    outf("Server upgraded (PID: {})\n", *newPid);
    return 0;
  }
  constexpr std::string_view failed = "failed ";
  const std::string reason = result->starts_with(failed) ? result->substr(failed.size()) : *result;
  outf("Upgrade failed: {}\n", log::escape(reason));
  return 1;
}

}  // namespace relay::cli
