#include "daemon/start_watch.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "common/log.hpp"
#include "common/log_lines.hpp"

namespace relay::daemon {
namespace {

// The line the relay logs once its listener is open.

// Log lines begin "YYYY/MM/DD HH:MM:SS.uuuuuu ".
bool hasLogHeader(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The log's text from offset to its end now.
std::string logFrom(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(offset))) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ChildWatch {
 public:
  explicit ChildWatch(pid_t child)
      : child_(child), fd_(static_cast<int>(::syscall(SYS_pidfd_open, child, 0))) {}
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits up to timeout for the child to end, at once when it does (where
  // the kernel has pidfds); its wait status when it has ended.
  std::optional<int> ended(std::chrono::milliseconds timeout) const {
    if (fd_ >= 0) {
      pollfd exitEvent{.fd = fd_, .events = POLLIN, .revents = 0};
      (void)::poll(&exitEvent, 1, static_cast<int>(timeout.count()));
    } else {
      std::this_thread::sleep_for(timeout);
    }
    int status = 0;
    if (::waitpid(child_, &status, WNOHANG) == child_) return status;
    return std::nullopt;
  }

 private:
  pid_t child_;
  int fd_;
};

}  // namespace

StartOutcome watchStart(pid_t child, const std::string& logFile, std::uintmax_t logOffset,
                        const StartWatchTimings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.wait;
  const ChildWatch watch(child);
  StartOutcome outcome;
  for (;;) {
    if (const auto status = watch.ended(timings.logPoll)) {
      outcome.kind = StartOutcome::Kind::ended;
      outcome.waitStatus = *status;
      outcome.lastLogMessage = lastLogMessage(logFrom(logFile, logOffset));
      return outcome;
    }
    if (logFrom(logFile, logOffset).find(log_lines::listeningPrefix) != std::string::npos) {
      outcome.kind = StartOutcome::Kind::listening;
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) return outcome;  // still starting
  }
}

std::string lastLogMessage(std::string_view text) {
  const auto end = text.rfind('\n');
  if (end == std::string_view::npos) return {};
  text = text.substr(0, end);
  const auto begin = text.rfind('\n');
  std::string_view line = begin == std::string_view::npos ? text : text.substr(begin + 1);
  if (hasLogHeader(line)) line.remove_prefix(line.find(' ', line.find(' ') + 1) + 1);
  return std::string(line);
}

std::string endedAtStartLine(const StartOutcome& outcome) {
  std::string reason = log::escape(outcome.lastLogMessage);
  if (reason.empty()) {
    reason = WIFSIGNALED(outcome.waitStatus)
                 ? fmt::format("ended by signal {}", WTERMSIG(outcome.waitStatus))
                 : fmt::format("exit status {}", WEXITSTATUS(outcome.waitStatus));
  }
  return fmt::format("Server exited during start-up: {}\n", reason);
}

}  // namespace relay::daemon
