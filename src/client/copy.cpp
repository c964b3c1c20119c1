#include "client/copy.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace relay::client {
namespace {

constexpr std::size_t chunkSize = 64 * 1024;

// What the input thread and the caller share. The input thread may outlive
// copySession; it then sees callerGone and stops touching the caller's
// counters and hooks. The last owner closes the socket.
struct Shared {
  explicit Shared(int fd) : socket(fd) {}
  ~Shared() { ::close(socket); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const int socket;
  std::mutex mutex;
  bool callerGone = false;
  bool inputTaken = false;  // at least one byte read from the input
  bool inputEnded = false;  // the input ended after that, and sending was shut down
  std::optional<std::string> inputError;
};

bool sendAll(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The input ends: with nothing ever read, the session only receives; after
// some bytes, the sending side is shut down and the relay ends the pair once
// everything is delivered.
void endInput(Shared& shared) {
  if (!shared.inputTaken) return;
  shared.inputEnded = true;
  ::shutdown(shared.socket, SHUT_WR);
}

void sendInput(std::shared_ptr<Shared> shared, int input, Transfer* transfer,
               std::function<void()> afterInput) {
  std::vector<char> buffer(chunkSize);
  for (;;) {
    const ssize_t n = ::read(input, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    std::unique_lock lock(shared->mutex);
    if (shared->callerGone) return;
    // A closed standard input reads as an empty one.
    if (n == 0 || (n < 0 && errno == EBADF)) return endInput(*shared);
    if (n < 0) {
      shared->inputError = std::strerror(errno);
      ::shutdown(shared->socket, SHUT_RDWR);
      return;
    }
    shared->inputTaken = true;
    if (afterInput) afterInput();
    lock.unlock();
    // A failed send means the connection is gone; the receiving side sees
    // that too and tells how.
    if (!sendAll(shared->socket, buffer.data(), static_cast<std::size_t>(n))) return;
    lock.lock();
    if (shared->callerGone) return;
    transfer->sent += static_cast<std::uint64_t>(n);
  }
}

Outcome receiveOutput(int socket, int output, Transfer& transfer,
                      const std::function<void()>& beforeOutput) {
  std::vector<char> buffer(chunkSize);
  for (;;) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return {Ending::clean, {}};
    if (n < 0) return {Ending::connectionLost, std::strerror(errno)};
    if (beforeOutput) beforeOutput();
    if (!writeAll(output, buffer.data(), static_cast<std::size_t>(n))) {
      return {Ending::outputFailed, std::strerror(errno)};
    }
    transfer.received += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

Outcome copySession(int socket, int input, int output, Transfer& transfer, CopyHooks hooks) {
  auto shared = std::make_shared<Shared>(socket);
  std::thread(sendInput, shared, input, &transfer, std::move(hooks.afterInput)).detach();
  Outcome outcome = receiveOutput(socket, output, transfer, hooks.beforeOutput);

  std::lock_guard lock(shared->mutex);
  shared->callerGone = true;
  if (shared->inputError) return {Ending::inputFailed, *shared->inputError};
  if (outcome.ending == Ending::outputFailed) ::shutdown(socket, SHUT_RDWR);
  if (outcome.ending == Ending::clean && shared->inputTaken && !shared->inputEnded) {
    return {Ending::partnerLeft, {}};
  }
  return outcome;
}

std::string describe(const Outcome& outcome) {
  switch (outcome.ending) {
    case Ending::clean:
      return {};
    case Ending::partnerLeft:
      return "the relay closed the connection before standard input ended: the partner left or "
             "was cut off";
    case Ending::connectionLost:
      return "connection to the relay lost: " + outcome.detail;
    case Ending::inputFailed:
      return "read standard input: " + outcome.detail;
    case Ending::outputFailed:
      return "write standard output: " + outcome.detail;
  }
  return {};
}

}  // namespace relay::client
