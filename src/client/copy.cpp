#include "client/copy.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace relay::client {
namespace {

constexpr std::size_t chunkSize = 64 * 1024;
// An input at its end answers a read at once; this only bounds the wait for
// one that claims to be at its end and still blocks.
constexpr auto settleLimit = std::chrono::seconds(2);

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
  std::condition_variable inputSettled;  // inputTaken, inputEmpty or inputError set
  bool callerGone = false;
  bool inputTaken = false;  // at least one byte read from the input
  bool inputEnded = false;  // the input ended after that, and sending was shut down
  bool inputEmpty = false;  // the input ended before its first byte
  std::optional<std::string> inputError;

  bool settled() const { return inputTaken || inputEmpty || inputError; }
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
  shared.inputEmpty = !shared.inputTaken;
  shared.inputSettled.notify_all();
  if (shared.inputEmpty) return;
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
      shared->inputSettled.notify_all();
      ::shutdown(shared->socket, SHUT_RDWR);
      return;
    }
    shared->inputTaken = true;
    shared->inputSettled.notify_all();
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

// The relay closed before the input thread read anything: whether this side
// still had something to send. A terminal nobody typed on had nothing; an
// input at its end is read at once, so the thread's verdict is awaited.
bool unsentInputAtClose(Shared& shared, std::unique_lock<std::mutex>& lock, int input) {
  switch (inputState(input)) {
    case InputState::holdsBytes:
      return true;
    case InputState::idle:
      return !::isatty(input);
    case InputState::atEnd:
      if (!shared.inputSettled.wait_for(lock, settleLimit, [&] { return shared.settled(); })) {
        return true;
      }
      return !shared.inputEmpty;
  }
  return true;
}

}  // namespace

InputState inputState(int input) {
  struct stat status {};
  if (::fstat(input, &status) != 0) return InputState::atEnd;
  if (S_ISREG(status.st_mode)) {
    const off_t offset = ::lseek(input, 0, SEEK_CUR);
    return offset >= 0 && offset < status.st_size ? InputState::holdsBytes : InputState::atEnd;
  }
  pollfd ready{input, POLLIN, 0};
  if (::poll(&ready, 1, 0) <= 0) return InputState::idle;
  int pending = 0;
  if (::ioctl(input, FIONREAD, &pending) == 0 && pending > 0) return InputState::holdsBytes;
  return InputState::atEnd;
}

Outcome copySession(int socket, int input, int output, Transfer& transfer, CopyHooks hooks) {
  auto shared = std::make_shared<Shared>(socket);
  std::thread(sendInput, shared, input, &transfer, std::move(hooks.afterInput)).detach();
  Outcome outcome = receiveOutput(socket, output, transfer, hooks.beforeOutput);

  std::unique_lock lock(shared->mutex);
  const bool unsent = outcome.ending == Ending::clean && !shared->settled() &&
                      unsentInputAtClose(*shared, lock, input);
  shared->callerGone = true;
  if (shared->inputError) return {Ending::inputFailed, *shared->inputError};
  if (outcome.ending == Ending::outputFailed) ::shutdown(socket, SHUT_RDWR);
  if (outcome.ending == Ending::clean && (unsent || (shared->inputTaken && !shared->inputEnded))) {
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
