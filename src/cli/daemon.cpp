#include "cli/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/args.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "common/log.hpp"
#include "daemon/spawn.hpp"
#include "daemon/workdir.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace relay::cli {
namespace {

// Through syscall(2): the wrappers of this glibc's <sys/pidfd.h> lack C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

Error sysError(int code) {
  return Error::fromCode(boost::system::error_code(code, boost::system::system_category()));
}

std::string procExe(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, PATH_MAX + 1> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return {};
  std::string path(buf.data(), static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::vector<std::string> processArgs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string arg; std::getline(in, arg, '\0');) arguments.push_back(arg);
  return arguments;
}

// A copy of this program under another name in the work directory shares its
// files, so its live server owns them as much as ours would. Other programs
// share that directory too (/usr/local/bin): only a process that serves
// ("run") from the work directory counts.
bool servesFromWorkDir(pid_t pid, const std::string& exe, const std::string& workDir) {
  if (daemon::dirName(exe) != workDir) return false;
  const auto args = processArgs(pid);
  if (args.size() < 2 || args[1] != "run") return false;
  std::error_code err;
  const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", err);
  return !err && cwd == workDir;
}

// Whether pid runs this program: the same file, a file at the same path (a
// daemon whose executable an upgrade has replaced still counts), or a copy
// serving from the work directory.
bool runsThisProgram(pid_t pid) {
  const auto [self, err] = daemon::executablePath();
  if (err) return true;  // nothing to compare with: trust the probe alone
  const std::string other = procExe(pid);
  if (other.empty()) return false;  // gone, a zombie, or not ours to inspect
  if (other == self || other == procExe(::getpid())) return true;
  if (servesFromWorkDir(pid, other, daemon::dirName(self))) return true;
  struct stat a {};
  struct stat b {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat(link.c_str(), &a) == 0 && ::stat("/proc/self/exe", &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A handle on a server process: a pidfd where the kernel has them, so that a
// signal can only reach the process that was checked, never a later owner of
// its PID.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens a handle on pid if it is a live process of this program that we may
  // signal.
  Error open(std::int64_t pid) {
    if (pid <= 0 || pid > INT_MAX) return sysError(ESRCH);
    pid_ = static_cast<pid_t>(pid);
    fd_ = pidfdOpen(pid_);
    if (fd_ < 0 && errno == ESRCH) return Error("process already finished");
    if (fd_ < 0 && errno != ENOSYS) return sysError(errno);
    if (!runsThisProgram(pid_)) return Error("process already finished");
    // A probe after the check: the handle's process was alive throughout, so
    // the executable seen above was its own.
    return signal(0);
  }

  // The drain the process was started with (--drain in its own command
  // line), in seconds; 0 without one.
  std::uint64_t drainSeconds() const {
    const auto drain = parseCommandLine(processArgs(pid_)).drain;
    const auto seconds = parseCount(drain.value_or("0")).value_or(0);
    return std::min(seconds, maxDrainSeconds);
  }

  Error signal(int sig) const {
    const int rc = fd_ >= 0 ? pidfdSendSignal(fd_, sig) : ::kill(pid_, sig);
    if (rc != 0) return errno == ESRCH ? Error("process already finished") : sysError(errno);
    return {};
  }

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

Error spawnDaemon(const std::string& exe, const std::vector<std::string>& arguments, int logFd,
                  pid_t& child) {
  daemon::SpawnSetup setup{.program = exe, .stdinFromDevNull = true, .newSession = true};
  setup.arguments.push_back(exe);
  setup.arguments.insert(setup.arguments.end(), arguments.begin(), arguments.end());
  setup.descriptors = {{logFd, STDOUT_FILENO}, {logFd, STDERR_FILENO}};
  // Only the three standard descriptors reach the daemon, whatever the caller left open.
  setup.closeFrom = STDERR_FILENO + 1;
  setup.workDir = daemon::getWorkDir();
  auto [pid, error] = daemon::spawnProcess(setup);
  if (error) return error.wrap("spawn " + exe + ": ");
  child = pid;
  return {};
}

}  // namespace

std::int64_t stopPolls(const DaemonTimings& timings, std::uint64_t drainSeconds) {
  const auto drain = std::chrono::seconds(std::min(drainSeconds, maxDrainSeconds));
  return timings.stopPolls + drain / timings.stopPoll;
}

bool isProcessRunning(std::int64_t pid) {
  ProcessHandle handle;
  return !handle.open(pid);
}

std::int64_t otherServerInPidFile() {
  const auto pid = daemon::readPid();
  return pid != ::getpid() && isProcessRunning(pid) ? pid : 0;
}

namespace {

// path made absolute against the current directory; unchanged when it
// cannot be.
std::string absolutePath(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

}  // namespace

std::vector<std::string> daemonArgs(const CommandLine& line) {
  std::vector<std::string> list{"run", "-a", line.addrOrDefault()};
  if (const auto pool = line.poolURLOrDefault(); pool != "none") {
    list.emplace_back("--pool");
    list.emplace_back(pool);
  }
  if (const auto publicAddr = line.publicAddrOrDefault(); !publicAddr.empty()) {
    list.emplace_back("--public-addr");
    list.emplace_back(publicAddr);
  }
  for (const auto& option : optionTable()) {
    if (option.extra && line.*option.value) {
      const std::string& value = *(line.*option.value);
      list.push_back(
          fmt::format("{}={}", option.name, option.isPath ? absolutePath(value) : value));
    }
  }
  return list;
}

namespace {

// The log file's size: where the lines of a daemon started now begin.
std::uintmax_t logEnd(int logFd) {
  struct stat st {};
  return ::fstat(logFd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// Waits for the daemon to listen: one that ended meanwhile is a failed
// start, reported from its own last log line; one still on its way is slow,
// and left to run.
void reportDaemonStart(pid_t child, std::uintmax_t logOffset, const DaemonTimings& timings) {
  const auto outcome =
      daemon::watchStart(child, daemon::getLogFile(), logOffset, timings.startWatch);
  if (outcome.kind == daemon::StartOutcome::Kind::starting) {
    out("Server still starting (not listening yet); see the log file\n");
  } else if (outcome.kind == daemon::StartOutcome::Kind::ended) {
    out(daemon::endedAtStartLine(outcome));
    // Reaped: its PID may name another process from now on.
    if (daemon::readPid() == child) daemon::removePid();
    std::exit(1);
  }
}

}  // namespace

void startServer(ServerRunner runServer, const Settings& settings, const DaemonTimings& timings) {
  if (const auto pid = daemon::readPid(); isProcessRunning(pid)) {
    outf("Server is already running (PID: {})\n", pid);
    std::exit(1);
  }
  const std::string& addr = settings.addr;
  if (settings.foreground) {
    outf("Starting relay server on {} (foreground)...\n", addr);
    runServer(settings);
    return;
  }
  outf("Starting relay server on {} (daemon)...\n", addr);

  const auto [exe, exeErr] = daemon::executablePath();
  if (exeErr) {
    outf("Error getting executable path: {}\n", exeErr.message());
    std::exit(1);
  }
  const std::string logFile = daemon::getLogFile();
  // Owner only: the log names rooms, and a room's name is its only secret.
  auto [logFd, logErr] = openRegular(logFile, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (logFd >= 0 && logFd <= STDERR_FILENO) {
    // Started with a standard descriptor closed: move the log out of the way
    // of the child's descriptors 0 to 2.
    const int moved = ::fcntl(logFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) logErr = errnoError("open", logFile);
    ::close(logFd);
    logFd = moved;
  }
  if (logErr) {
    outf("Error opening log file: {}\n", logErr.message());
    std::exit(1);
  }
  const std::uintmax_t logOffset = logEnd(logFd);
  pid_t child = 0;
  if (Error err = spawnDaemon(exe, daemonArgs(commandLine()), logFd, child)) {
    outf("Error starting server: {}\n", err.message());
    ::close(logFd);
    std::exit(1);
  }
  if (Error err = daemon::writePid(child)) {
    outf("Warning: failed to write PID file: {}\n", err.message());
  }
  outf("Server started (PID: {})\n", child);
  outf("Log file: {}\n", logFile);
  ::close(logFd);
  reportDaemonStart(child, logOffset, timings);
}

void stopServer(const DaemonTimings& timings) {
  const auto pid = daemon::readPid();
  if (pid == 0) {
    out("Server is not running (no PID file)\n");
    return;
  }
  if (!isProcessRunning(pid)) {
    outf("Server is not running (stale PID: {})\n", pid);
    daemon::removePid();
    return;
  }
  outf("Stopping server (PID: {})...\n", pid);
  ProcessHandle handle;
  if (Error err = handle.open(pid)) {
    outf("Error finding process: {}\n", err.message());
    return;
  }
  if (Error err = handle.signal(SIGTERM)) {
    outf("Error sending SIGTERM: {}\n", err.message());
    return;
  }
  // A relay that drains on SIGTERM is given its drain time on top.
  const auto polls = stopPolls(timings, handle.drainSeconds());
  for (std::int64_t i = 0; i < polls; ++i) {
    std::this_thread::sleep_for(timings.stopPoll);
    if (!isProcessRunning(pid)) {
      out("Server stopped\n");
      daemon::removePid();
      return;
    }
  }
  out("Server not responding, sending SIGKILL...\n");
  (void)handle.signal(SIGKILL);
  std::this_thread::sleep_for(timings.afterKill);
  daemon::removePid();
  out("Server killed\n");
}

void restartServer(ServerRunner runServer, const Settings& settings, const DaemonTimings& timings) {
  stopServer(timings);
  std::this_thread::sleep_for(timings.restartPause);
  startServer(runServer, settings, timings);
}

void showStatus() {
  const auto pid = daemon::readPid();
  if (pid == 0) {
    out("Status: STOPPED (no PID file)\n");
    return;
  }
  if (!isProcessRunning(pid)) {
    outf("Status: STOPPED (stale PID: {})\n", pid);
    daemon::removePid();
    return;
  }
  outf("Status: RUNNING (PID: {})\n", pid);
  outf("PID file: {}\n", daemon::getPidFile());
  outf("Log file: {}\n", daemon::getLogFile());
  out("\n");
  // The state file is only as trustworthy as the account the server runs
  // as: its values reach this terminal with control bytes escaped.
  const auto [state, err] = daemon::readDaemonState();
  if (err) {
    out("(state 文件未找到, daemon 可能是旧版; 配置详情见 log)\n");
    return;
  }
  if (!state.publicAddr.empty()) {
    outf("Public address: {}\n", log::escape(state.publicAddr));
  } else {
    out("Public address: (auto-detect, 见 log)\n");
  }
  if (state.pool.empty() || state.pool == "none") {
    out("Pool: disabled (--pool none)\n");
  } else {
    outf("Pool: {}\n", log::escape(state.pool));
  }
}

void registerExtraSignals(daemon::SignalQueue& queue) { queue.notify(SIGTERM); }

}  // namespace relay::cli
