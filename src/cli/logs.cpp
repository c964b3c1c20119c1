#include "cli/logs.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "cli/daemon.hpp"
#include "cli/output.hpp"
#include "daemon/signals.hpp"
#include "daemon/spawn.hpp"
#include "daemon/workdir.hpp"

namespace relay::cli {
namespace {

// Shared by the main task, which starts tail, and the signal task, which kills it.
struct Viewer {
  std::mutex mutex;
  pid_t tail = 0;            // guarded by mutex
  bool interrupted = false;  // guarded by mutex
};

pid_t startTail(const std::string& logFile) {
  // This process ignores SIGPIPE; tail ends quietly on a closed output.
  const daemon::SpawnSetup setup{.program = "tail",
                                 .searchPath = true,
                                 .arguments = {"tail", "-f", "-n", "50", logFile},
                                 .stdinFromDevNull = true,
                                 .signals = daemon::ChildSignals::pipeDefault};
  const auto [pid, error] = daemon::spawnProcess(setup);
  return error ? 0 : pid;
}

}  // namespace

void showLogs() {
  const std::string logFile = daemon::getLogFile();
  // Only a regular file is followed: not what a symbolic link planted in
  // its place points to, nor a FIFO.
  struct stat st {};
  const int rc = ::lstat(logFile.c_str(), &st);
  if ((rc != 0 && errno == ENOENT) || (rc == 0 && !S_ISREG(st.st_mode))) {
    outf("Log file not found: {}\n", logFile);
    return;
  }

  auto& queue = daemon::SignalQueue::instance();
  queue.notify(SIGINT);
  registerExtraSignals(queue);

  // Never freed: the signal task may use it until the process ends.
  static Viewer* const viewer = new Viewer;
  std::thread([] {
    (void)daemon::SignalQueue::instance().wait();
    std::lock_guard lock(viewer->mutex);
    viewer->interrupted = true;
    if (viewer->tail > 0) ::kill(viewer->tail, SIGKILL);
  }).detach();

  outf("=== Showing logs from {} (Ctrl+C to exit) ===\n\n", logFile);

  pid_t pid = 0;
  {
    std::lock_guard lock(viewer->mutex);
    // A signal before tail is started ends the viewer without starting it.
    if (viewer->interrupted) return;
    pid = startTail(logFile);
    viewer->tail = pid;
  }
  if (pid <= 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // tail is reaped: its PID must not be signalled any more.
  std::lock_guard lock(viewer->mutex);
  viewer->tail = 0;
}

}  // namespace relay::cli
