/*
 * Finds the channel through the environment, runs the greeting over it and reads the reply as
 * key=value lines. isTakingOver only looks, so it must be asked before inheritedChannel, which
 * removes the variable and makes it false from then on. The channel stays open until
 * confirmTakeOver closes it, even when the greeting fails.
 */
#include "upgrade/successor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"
#include "upgrade/channel.hpp"

namespace relay::upgrade {
namespace {

// The value of "key=value" among the lines of text; empty when absent.
std::string lineValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    // The '=' must follow the key directly, so "old-pid" finds 42 in "old-pid=42" but nothing in
    // "old-pid-x=42"; the first match wins.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// A stale number may name a closed descriptor or a plain file; getsockopt fails on both, and a
// socket of another kind fails the comparison.
bool isUpgradeChannel(int fd) {
  int type = 0;
  int domain = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
  return type == SOCK_SEQPACKET && domain == AF_UNIX;
}

// The channel the environment names, when it names one this process holds.
std::optional<int> channelInEnvironment() {
  const char* value = std::getenv(std::string(channelVariable).c_str());
  if (value == nullptr) return std::nullopt;
  const auto fd = parseInteger<std::int64_t>(value);
  if (!fd || *fd < 0 || *fd > INT32_MAX || !isUpgradeChannel(static_cast<int>(*fd))) {
    return std::nullopt;
  }
  return static_cast<int>(*fd);
}

}  // namespace

bool isTakingOver() { return channelInEnvironment().has_value(); }

std::optional<int> inheritedChannel() {
  const auto fd = channelInEnvironment();
  ::unsetenv(std::string(channelVariable).c_str());
  // The descriptor had to survive exec to get here; from now on no program started by this process
  // inherits it and keeps the connection open.
  if (fd) ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::string welcomeText(std::int64_t oldPid, std::string_view publicAddr) {
  return fmt::format("welcome\nold-pid={}\npublic-addr={}\n", oldPid, publicAddr);
}

std::pair<Welcome, Error> greetOldProcess(int channel, std::chrono::milliseconds limit) {
  if (Error error = send(channel, fmt::format("hello {}", ::getpid()))) {
    return {{}, error.wrap("hello: ")};
  }
  auto [message, error] = receive(channel, limit);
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
    // Taken out of the message, whose destructor would otherwise close it; any further descriptors
    // are closed with the message.
    message.fds.erase(message.fds.begin());
  }
  return {std::move(welcome), {}};
}

void confirmTakeOver(int channel) {
  (void)send(channel, "done");
  ::close(channel);
}

}  // namespace relay::upgrade
