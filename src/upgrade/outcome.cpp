/*
 * Passes the outcome of an upgrade as a single datagram between two processes that need to know
 * only each other's PID. The inbox binds an abstract address built from its own PID, tellOutcome
 * builds the same address from the requester's PID, and receive keeps a datagram only when the
 * kernel's credentials name the expected sender. The inbox must be open before the outcome is
 * sent, because a datagram to an unbound name is lost.
 */
#include "upgrade/outcome.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace relay::upgrade {
namespace {

using Clock = std::chrono::steady_clock;

// An outcome line is short; a longer datagram is cut and still read.
constexpr std::size_t maxOutcome = 4096;

// The abstract name (no file) of the inbox of the process pid.
std::pair<sockaddr_un, socklen_t> inboxAddress(pid_t pid) {
  // The zero first byte of sun_path makes the name abstract. Such a name ends where the length
  // says, so the length must be exact: for PID 4242 it is 2 + 1 + 25 = 28.
  const std::string name = fmt::format("relay-server-upgrade-{}", pid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

// The sender's PID as the kernel gives it, or 0.
pid_t senderOf(msghdr& header) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_CREDENTIALS) continue;
    ucred credentials{};
    std::memcpy(&credentials, CMSG_DATA(control), sizeof credentials);
    return credentials.pid;
  }
  return 0;
}

Error systemError(std::string_view what) {
  return Error::fromCode({errno, boost::system::system_category()}).wrap(std::string(what) + ": ");
}

}  // namespace

std::pair<OutcomeInbox, Error> OutcomeInbox::open() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {OutcomeInbox(-1), systemError("upgrade outcome: socket")};
  OutcomeInbox inbox(fd);
  const int on = 1;
  const auto [address, length] = inboxAddress(::getpid());
  // Credentials are switched on before bind, when no one can address the socket yet, so that no
  // datagram is queued without them.
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return {std::move(inbox), systemError("upgrade outcome: bind")};
  }
  return {std::move(inbox), Error{}};
}

OutcomeInbox::~OutcomeInbox() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> OutcomeInbox::receive(pid_t sender, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd ready{fd_, POLLIN, 0};
    // Past the deadline this polls with 0, which still picks up a datagram that is already
    // waiting.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    std::string bytes(maxOutcome, '\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec data{bytes.data(), bytes.size()};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &header, MSG_DONTWAIT);
    if (got < 0) continue;
    if (senderOf(header) != sender) continue;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }
}

void tellOutcome(pid_t requester, std::string_view outcome) {
  if (requester <= 0) return;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto [address, length] = inboxAddress(requester);
  // Must not block on a requester whose queue is full; a requester without an inbox only makes the
  // call fail, which is accepted.
  [[maybe_unused]] const auto sent =
      ::sendto(fd, outcome.data(), outcome.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
}

}  // namespace relay::upgrade
