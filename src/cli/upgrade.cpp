#include "cli/upgrade.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "cli/daemon.hpp"
#include "cli/output.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/workdir.hpp"
#include "upgrade/outcome.hpp"

namespace relay::cli {

std::string getUpgradeResultFile() {
  return daemon::joinPath(daemon::getWorkDir(), upgradeResultFileName);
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
  const auto pid = daemon::readPid();
  if (pid == 0) {
    out("Server is not running (no PID file)\n");
    return 1;
  }
  if (!isProcessRunning(pid)) {
    outf("Server is not running (stale PID: {})\n", pid);
    daemon::removePid();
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
