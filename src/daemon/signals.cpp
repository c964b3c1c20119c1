#include "daemon/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "common/log.hpp"

namespace relay::daemon {
namespace {

// The handler may only touch these: a lock-free slot that holds the queued
// signal (0 when empty) and the write end of a pipe that wakes the waiter.
std::atomic<int> slot{0};
int wakeRead = -1;
int wakeWrite = -1;

extern "C" void onSignal(int sig) {
  const int savedErrno = errno;
  int expected = 0;
  if (slot.compare_exchange_strong(expected, sig)) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wakeWrite, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

SignalQueue::SignalQueue() {
  static_assert(std::atomic<int>::is_always_lock_free);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) log::fatal("signal queue: pipe failed");
  wakeRead = fds[0];
  wakeWrite = fds[1];
}

SignalQueue& SignalQueue::instance() {
  static SignalQueue queue;
  return queue;
}

void SignalQueue::notify(int sig) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

int SignalQueue::wait() {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(wakeRead, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    const int sig = slot.exchange(0);
    if (sig != 0) return sig;
  }
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGKILL:
      return "killed";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace relay::daemon
