#include "cli/upgrade.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "cli/daemon.hpp"
#include "cli/output.hpp"
#include "cli/workdir.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "upgrade/channel.hpp"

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

// SIGUSR2 wakes the watcher through a pipe; the handler may touch nothing else.
int requestRead = -1;
int requestWrite = -1;

extern "C" void onUpgradeSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(requestWrite, &byte, 1);
  errno = savedErrno;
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

// One line: a reason that spans lines is joined with blanks.
void leaveResult(std::string text) {
  std::ranges::replace(text, '\n', ' ');
  (void)writeFile(getUpgradeResultFile(), text + "\n");
}

// After the new process took everything: waits for its word that its PID
// file is written, stops what would otherwise run twice, and exits.
[[noreturn]] void handOverDone(int channel, pid_t child, const UpgradeServices& services,
                               const UpgradeTimings& timings) {
  auto [done, error] = upgrade::receive(channel, timings.done);
  if (error)
    log::printf("Upgrade: no word from the new process after the hand-over: {}", error.message());
  log::printf("Upgrade: PID {} has taken over; exiting", child);
  leaveResult(fmt::format("upgraded {}", child));
  if (services.endpoint != nullptr) services.endpoint->stop();
  if (services.stopServices) services.stopServices();
  log::flush(log::exitFlushLimit);
  // At once, as on a signal: no destructor may race the event loops.
  ::_exit(0);
}

// One upgrade. Returns only when it failed, everything it started undone.
Error attemptUpgrade(const UpgradeServices& services, const UpgradeTimings& timings) {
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
  if (Error error = services.server->handOver(channel.ours(), timings.handOver)) {
    // A moment for a new process that failed to say why in the log itself.
    if (auto ending = child.ending(500ms)) {
      return error.wrap(fmt::format("the new process (PID: {}) {}: ", child.pid(), *ending));
    }
    return error.wrap("hand-over: ");
  }
  child.tookOver();
  handOverDone(channel.ours(), child.pid(), services, timings);
}

}  // namespace

std::string getUpgradeResultFile() { return joinPath(getWorkDir(), upgradeResultFileName); }

void prepareForUpgrades() {
  if (auto [exe, error] = executablePath(); !error) startedExecutable() = exe;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) log::fatal("upgrade signal: pipe failed");
  requestRead = fds[0];
  requestWrite = fds[1];
  // A burst of signals must never block the handler: extra bytes are dropped.
  ::fcntl(requestWrite, F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = onUpgradeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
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
    static std::atomic<bool> busy{false};
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(requestRead, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (busy.exchange(true)) {
        log::write("Upgrade: already under way; SIGUSR2 ignored");
        continue;
      }
      std::thread([services, timings] {
        if (Error error = attemptUpgrade(*services, timings)) {
          log::printf("Upgrade failed: {}", error.message());
          leaveResult("failed " + error.message());
        }
        busy = false;
      }).detach();
    }
  }).detach();
}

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
  const std::string resultFile = getUpgradeResultFile();
  ::unlink(resultFile.c_str());
  if (::kill(static_cast<pid_t>(pid), SIGUSR2) != 0) {
    outf("Upgrade failed: {}\n", errnoError("signal", "PID " + std::to_string(pid)).message());
    return 1;
  }
  // The old process leaves one whole line; a shorter read is a write under way.
  const auto readResult = [&]() -> std::optional<std::string> {
    auto [text, error] = readFile(resultFile);
    if (error || !text.ends_with('\n')) return std::nullopt;
    ::unlink(resultFile.c_str());
    text.pop_back();
    return text;
  };
  const auto until = std::chrono::steady_clock::now() + timings.command;
  std::optional<std::string> result;
  while (!(result = readResult())) {
    if (!isProcessRunning(pid)) {
      result = readResult();
      if (!result) result = "failed the server ended without finishing the upgrade";
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      result =
          fmt::format("failed no outcome within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(timings.command).count());
      break;
    }
    std::this_thread::sleep_for(timings.commandPoll);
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
