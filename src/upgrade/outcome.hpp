// The outcome of a live upgrade for each "relay-server upgrade" that asked
// for it: one datagram to an abstract AF_UNIX socket named after the
// command's PID. It needs no file, so a full disk cannot lose it, and every
// command that asked hears it, however many ask at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace relay::upgrade {

// The command's side: a socket under this process's name.
class OutcomeInbox {
 public:
  static std::pair<OutcomeInbox, Error> open();
  OutcomeInbox(OutcomeInbox&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OutcomeInbox& operator=(OutcomeInbox&&) = delete;
  OutcomeInbox(const OutcomeInbox&) = delete;
  OutcomeInbox& operator=(const OutcomeInbox&) = delete;
  ~OutcomeInbox();

  // An outcome that the process `sender` sent, waiting at most `limit`;
  // nothing on time-out. What any other process sends is dropped: the
  // kernel vouches for the sender's PID.
  std::optional<std::string> receive(pid_t sender, std::chrono::milliseconds limit);

 private:
  explicit OutcomeInbox(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The server's side: tells the process `requester` the outcome, when it
// listens (a signal sent by other means than the command has no listener).
void tellOutcome(pid_t requester, std::string_view outcome);

}  // namespace relay::upgrade
