/*
 * Sends and receives whole messages, each made of bytes and open descriptors, over a connected
 * socket. Both directions make non-blocking calls and leave the waiting to awaitReady, so the
 * deadline is kept in one place and a signal only restarts the loop. A Message owns the
 * descriptors it holds, so an early return from receive closes whatever had already arrived.
 */
#include "upgrade/channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace relay::upgrade {
namespace {

using Clock = std::chrono::steady_clock;

Error systemError(std::string_view what) {
  return Error::fromCode({errno, boost::system::system_category()}).wrap(std::string(what) + ": ");
}

// Waits until the channel is ready for `events`, or fails at `until`.
Error awaitReady(int channel, short events, Clock::time_point until) {
  for (;;) {
    int wait = -1;
    if (until != Clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left polls for 1 ms and does not count as a time-out before the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return Error("upgrade channel: no answer in time");
      // Each poll lasts at most a minute, which keeps the count within int; a limit of 150 s takes
      // polls of 60, 60 and 30 s.
      wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd watched{channel, events, 0};
    const int ready = ::poll(&watched, 1, wait);
    // Hang-up and error conditions count as ready too; the caller's next socket call then reports
    // the cause.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return systemError("upgrade channel");
  }
}

std::vector<int> descriptorsOf(msghdr& header) {
  std::vector<int> fds;
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len covers the header but no trailing padding: on 64-bit Linux three descriptors give
    // (28 - 16) / 4 = 3.
    const std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* data = CMSG_DATA(control);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
      fds.push_back(fd);
    }
  }
  return fds;
}

}  // namespace

Message::Message(Message&& other) noexcept { *this = std::move(other); }

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    close();
    bytes = std::move(other.bytes);
    // Leaves the source empty, so that its destructor does not close descriptors that now belong
    // here.
    fds = std::exchange(other.fds, {});
  }
  return *this;
}

void Message::close() {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

Error send(int channel, std::string_view bytes, std::span<const int> fds) {
  return send(channel, bytes, fds, std::chrono::milliseconds::max());
}

Error send(int channel, std::string_view bytes, std::span<const int> fds,
           std::chrono::milliseconds limit) {
  if (fds.size() > maxDescriptors) return Error("upgrade channel: too many descriptors");
  if (bytes.size() > maxBytes) return Error("upgrade channel: message too long");
  if (bytes.empty() && fds.empty()) return Error("upgrade channel: empty message");
  iovec data{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    control.resize(CMSG_SPACE(fds.size() * sizeof(int)));
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(rights), fds.data(), fds.size() * sizeof(int));
  }
  // Adding the largest duration to the current time would overflow, so "no limit" becomes the
  // latest time point, for which awaitReady polls without a time-out.
  const auto until = limit == std::chrono::milliseconds::max() ? Clock::time_point::max()
                                                               : Clock::now() + limit;
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, where SIGPIPE would by default end
    // the process.
    if (::sendmsg(channel, &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return systemError("upgrade channel");
    if (auto error = awaitReady(channel, POLLOUT, until)) return error;
  }
}

std::pair<Message, Error> receive(int channel, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::string bytes(maxBytes + 1, '\0');
  std::vector<char> control(CMSG_SPACE(maxDescriptors * sizeof(int)));
  for (;;) {
    if (auto error = awaitReady(channel, POLLIN, until)) return {Message{}, error};
    iovec data{bytes.data(), bytes.size()};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(channel, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return {Message{}, systemError("upgrade channel")};
    // Takes ownership before any check, since the kernel has already opened these descriptors in
    // this process and the error returns below must close them.
    Message message(std::string(), descriptorsOf(header));
    if (got == 0 && message.fds.empty()) {
      return {Message{}, Error("upgrade channel: the other process has gone")};
    }
    if ((header.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) {
      return {Message{}, Error("upgrade channel: message cut short")};
    }
    bytes.resize(static_cast<std::size_t>(got));
    message.bytes = std::move(bytes);
    return {std::move(message), Error{}};
  }
}

}  // namespace relay::upgrade
