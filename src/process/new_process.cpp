/*
 * Starts the new process of an upgrade attempt and follows it until it ends or takes over.
 * ChannelPair makes two connected sockets; startNewProcess puts the one it is given at descriptor
 * 3 in the child and names that number in the child's environment. A NewProcess made from the
 * returned pid polls for the exit, and its destructor kills and reaps a child that has neither
 * ended nor taken over.
 */
#include "process/new_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "daemon/spawn.hpp"
#include "daemon/workdir.hpp"
#include "upgrade/successor.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace relay::process {
namespace {

using namespace std::chrono_literals;

// The descriptor number the new process finds its channel under.
constexpr int childChannelFd = 3;

// This process's environment for the new one: the channel's number in place
// of any the old process was given.
std::vector<std::string> childEnvironment() {
  const std::string prefix = fmt::format("{}=", upgrade::channelVariable);
  std::vector<std::string> list;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An entry left from an earlier upgrade would stand before the new one, and getenv in the
    // child would find the old number first.
    if (!std::string_view(*entry).starts_with(prefix)) list.emplace_back(*entry);
  }
  list.push_back(fmt::format("{}{}", prefix, childChannelFd));
  return list;
}

std::string endingOf(int status) {
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("was killed by signal {}", WTERMSIG(status));
  return "ended";
}

}  // namespace

NewProcess::~NewProcess() {
  // Once ended_ is set the pid has been reaped and the system may reuse it, so the kill below
  // could hit an unrelated process.
  if (ended_ || tookOver_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait, hence the retry; unreaped, the killed child would stay a
  // zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<std::string> NewProcess::ending(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      return endingOf(status);
    }
    // Checked after the waitpid, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

ChannelPair::~ChannelPair() {
  for (const int fd : ends_) {
    if (fd >= 0) ::close(fd);
  }
}

Error ChannelPair::open() {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_) != 0) {
    return errnoError("socketpair", "upgrade channel");
  }
  return {};
}

void ChannelPair::closeTheirs() {
  ::close(ends_[1]);
  // Keeps the destructor from closing this number again, when it may already belong to another
  // descriptor.
  ends_[1] = -1;
}

std::pair<pid_t, Error> startNewProcess(const std::string& exe,
                                        const std::vector<std::string>& arguments, int channel) {
  // Above 3 first, so that the dup2 of the spawn always makes a fresh
  // descriptor without close-on-exec.
  const int high = ::fcntl(channel, F_DUPFD_CLOEXEC, childChannelFd + 1);
  if (high < 0) return {-1, errnoError("duplicate", "upgrade channel")};
  daemon::SpawnSetup setup{
      .program = exe, .arguments = arguments, .environment = childEnvironment()};
  // With a channel that is itself 3, a dup2 of 3 onto 3 would change nothing and leave
  // close-on-exec set; high is at least 4.
  setup.descriptors = {{high, childChannelFd}};
  setup.closeFrom = childChannelFd + 1;
  auto [child, error] = daemon::spawnProcess(setup);
  ::close(high);
  if (error) return {-1, error.wrap("start " + exe + ": ")};
  return {child, {}};
}

}  // namespace relay::process
