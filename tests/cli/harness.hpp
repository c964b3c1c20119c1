// Runs the real relay-server binary, copied into a fresh directory per test,
// as a child process with its output in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace relay::cli::test {

using namespace std::chrono_literals;

using relay::test::readText;
using relay::test::writeText;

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
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path output_;
};

// A fresh directory holding a copy of the binary named relay-server.
class Sandbox {
 public:
  Sandbox();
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
    int status;  // exit status, -1 when it did not exit in time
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

}  // namespace relay::cli::test
