/*
 * Starts a relay-server executable in a scratch directory and watches it from outside. Sandbox
 * copies the binary, spawn gives each run an output file of its own and hands back a Proc, and
 * Proc keeps the child's wait status once it has been reaped. Waiting is polling: a non-blocking
 * waitpid or a fresh read of a file, with short sleeps until a deadline. Cleanup rests on the
 * destructors: Proc kills and reaps a child not yet reaped, and Sandbox does so for a daemon named
 * in its PID file before it removes the directory.
 */
#include "support/sandbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef RELAY_SERVER_BINARY
#error "RELAY_SERVER_BINARY must name the relay-server executable"
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace relay::test {

bool waitForText(const fs::path& path, const std::string& needle,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (readText(path).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string freeAddr() { return "127.0.0.1:" + std::to_string(freePort()); }

std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // waitpid fails when pid is no child of this process or was already reaped; the caller gets
    // the same empty result as on a time-out.
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

Proc::Proc(const fs::path& exe, const std::vector<std::string>& args, const fs::path& output,
           const SpawnOptions& options)
    : output_(output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // Comes after the open, so both streams share one open file and its offset, and their output
  // lands in the order written.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // File actions run in the order added, so a relative output path is opened before the directory
  // changes.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The test process may have signals blocked or ignored; the child starts
  // clean, with only the signals asked for blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t blocked;
  sigset_t all;
  sigemptyset(&blocked);
  for (const int sig : options.blocked) sigaddset(&blocked, sig);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &blocked);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings;
  argStrings.push_back(options.argv0.value_or(exe.string()));
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // Pointers are taken only once argStrings is complete: a later push_back could move the strings
  // and leave them dangling. The closing null marks the end of the array.
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings = options.env;
  std::vector<char*> envp;
  if (envStrings.empty()) {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  } else {
    for (auto& e : envStrings) envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn failed");
}

Proc::Proc(Proc&& other) noexcept
    : pid_(other.pid_), status_(other.status_), output_(std::move(other.output_)) {
  // The moved-from object no longer owns the child, so its destructor neither kills nor waits.
  other.pid_ = -1;
}

Proc::~Proc() {
  // Once reaped, the PID may belong to another process and must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> Proc::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its status is kept for later calls; after a time-out the
  // next call tries again.
  if (!status_) status_ = waitChild(pid_, timeout);
  return status_;
}

int Proc::exitCode(std::chrono::milliseconds timeout) {
  const auto status = wait(timeout);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

void Proc::signal(int sig) const { ::kill(pid_, sig); }

std::string Proc::output() const { return readText(output_); }

bool Proc::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Whether the process ended is asked before the output is read, so text written just before
    // the exit is still found.
    const bool ended = wait(0ms).has_value();
    if (output().find(needle) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

Sandbox::Sandbox() : Sandbox(RELAY_SERVER_BINARY) {}

Sandbox::Sandbox(const fs::path& binary) {
  // Daemons whose starter has exited become children of this process.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string pattern = (fs::temp_directory_path() / "relay-sandbox-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The exe link under /proc shows a path without symbolic links, so dir_ must be resolved too for
  // the destructor's prefix comparison to match.
  dir_ = fs::canonical(pattern);
  fs::copy_file(binary, exe());
  fs::permissions(exe(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(dir_ / "out");
}

Sandbox::~Sandbox() {
  // A daemon left behind by a failed test must not outlive it.
  if (const pid_t pid = daemonPid(); pid > 0) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code ec;
    // A stale PID file may name an unrelated process, so only one running from this directory is
    // killed. A failed read gives an empty path, which does not match.
    if (fs::read_symlink(link, ec).string().starts_with(dir_.string())) {
      ::kill(pid, SIGKILL);
      waitChild(pid, 2s);
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Proc Sandbox::spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
  const auto output = dir_ / "out" / ("stdout-" + std::to_string(outputs_++) + ".txt");
  return Proc(exe(), args, output, options);
}

Sandbox::Result Sandbox::run(const std::vector<std::string>& args, const SpawnOptions& options,
                             std::chrono::milliseconds timeout) {
  Proc proc = spawn(args, options);
  // On a time-out the result keeps its defaults, -1 and 0, and proc's destructor kills the child
  // on return.
  const auto status = proc.wait(timeout);
  Result result;
  if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
  if (status && WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
  result.out = proc.output();
  return result;
}

pid_t Sandbox::daemonPid() const {
  // A test may have planted a FIFO there: reading it would block.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(pidFile(), ec))) return 0;
  const std::string text = readText(pidFile());
  if (text.empty()) return 0;
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (...) {
    return 0;
  }
}

}  // namespace relay::test
