// Runs the real relay-server binary, copied into a fresh directory per test
// (its work directory, so its PID, state and log files land there too), as a
// child process with its output in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace relay::test {

using namespace std::chrono_literals;

// Polls until the file holds needle; false after the timeout.
bool waitForText(const std::filesystem::path& path, const std::string& needle,
                 std::chrono::milliseconds timeout = 10s);

// A port on 127.0.0.1 that was free a moment ago.
int freePort();
std::string freeAddr();

// Waits for a child of this process (daemons are reparented to it) and
// returns its wait status; nothing on time-out.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout = 10s);

struct SpawnOptions {
  std::optional<std::string> argv0;  // absent: the binary's path
  std::vector<std::string> env;      // empty: this process's environment
  std::filesystem::path cwd;         // empty: the current directory
  std::vector<int> blocked;          // signals the child starts with blocked
};

class Proc {
 public:
  Proc() = default;
  Proc(const std::filesystem::path& exe, const std::vector<std::string>& args,
       const std::filesystem::path& output, const SpawnOptions& options = {});
  Proc(Proc&& other) noexcept;
  Proc& operator=(Proc&&) = delete;
  ~Proc();

  pid_t pid() const { return pid_; }
  // The wait status, or nothing when the process did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  // Exit status, or -1 when it did not exit normally in time.
  int exitCode(std::chrono::milliseconds timeout = 10s);
  void signal(int sig) const;
  std::string output() const;
  // True once the output holds needle; false after the timeout, or when the
  // process has ended without writing it.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout = 10s);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // once reaped
  std::filesystem::path output_;
};

// A fresh directory holding a copy of the binary named relay-server. Daemons
// it starts are re-parented to this process (a child subreaper), so tests can
// wait for them; one left running is killed at the end.
class Sandbox {
 public:
  Sandbox();
  // A copy of another build of the program (one with short timings).
  explicit Sandbox(const std::filesystem::path& binary);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path exe() const { return dir_ / "relay-server"; }
  std::filesystem::path pidFile() const { return dir_ / "relay-server.pid"; }
  std::filesystem::path stateFile() const { return dir_ / "relay-server.state"; }
  std::filesystem::path logFile() const { return dir_ / "relay-server.log"; }

  // Starts the binary with args; its output goes to a file of its own.
  Proc spawn(const std::vector<std::string>& args, const SpawnOptions& options = {});

  struct Result {
    int status = -1;  // exit status; -1 when it did not exit by itself in time
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
  };
  // Runs the binary with args to its end.
  Result run(const std::vector<std::string>& args, const SpawnOptions& options = {},
             std::chrono::milliseconds timeout = 15s);

  // The PID in the PID file, or 0.
  pid_t daemonPid() const;

 private:
  std::filesystem::path dir_;
  int outputs_ = 0;
};

}  // namespace relay::test
