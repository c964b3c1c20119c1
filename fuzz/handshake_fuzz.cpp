// The whole pre-pairing handshake of one connection against a live server on
// loopback: arbitrary client bytes, sent in arbitrary pieces, with the
// connection ended at an arbitrary point.
//
// Input layout:
//   byte 0   bit 0: talk to the server that asks for a password ("secret");
//            bits 1-2: how the client ends:
//              0  sends everything, half-closes, reads the answer to the end
//              1  sends everything and keeps the connection open while it
//                 reads the answer (half-closes only if the server would
//                 otherwise have to wait for more bytes)
//              2  closes (FIN) after a cut point, reads nothing
//              3  resets (RST) after a cut point, reads nothing
//   byte 1   size of each write (0: everything in one write)
//   byte 2   the cut point, as a fraction of the bytes (modes 2 and 3)
//   the rest the client's bytes
//
// Where the client reads, the answer must be exactly what the protocol
// prescribes for those bytes: no reply or one error reply followed by the
// server's close, or "ok" followed only by keep-alive bytes (and perhaps
// "paired" with a room that an earlier input left behind). A server that
// neither answers nor closes within a few seconds is a hang.
//
// Every log line is checked to hold no control byte. When fuzzing ends, the
// servers must come back to no active pair and to the descriptors they had
// at the start.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"
#include "relay/server.hpp"
#include "support/descriptors.hpp"
#include "support/text.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* password = "secret";

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "handshake_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

std::string printable(std::string_view bytes) { return relay::test::printable(bytes, 200); }

struct RunningServer {
  std::unique_ptr<relay::Server> server;
  std::thread thread;
};

struct State {
  RunningServer plain;
  RunningServer guarded;  // asks for a password
  int descriptorsAtStart = 0;
};

State* state = nullptr;

void listDescriptors() {
  relay::test::forEachDescriptor([](std::string_view number, std::string_view target) {
    std::fprintf(stderr, "  fd %.*s -> %.*s\n", static_cast<int>(number.size()), number.data(),
                 static_cast<int>(target.size()), target.data());
  });
}

relay::Timings fuzzTimings() {
  relay::Timings timings;
  timings.handshake = 3s;  // never reached: every client ends its own bytes
  timings.keepAlivePeriod = 10ms;
  timings.keepAliveWrite = 500ms;
  timings.roomTTL = 2s;
  timings.forwardRead = 1s;
  timings.forwardWrite = 1s;
  timings.idleLimit = 1s;
  // Every input comes from one address and may guess wrong: the guard's
  // lock-out would change every answer after the first few.
  timings.guesses.failures = std::numeric_limits<std::uint32_t>::max();
  return timings;
}

void start(RunningServer& running, bool withPassword) {
  std::signal(SIGPIPE, SIG_IGN);  // as a relay's process does
  running.server = relay::NewServer("127.0.0.1:0", relay::ServerConfig{fuzzTimings(), 1});
  if (withPassword) running.server->setPassword(password);
  if (auto error = running.server->listen()) fail("listen:", error.message());
  running.thread = std::thread([server = running.server.get()] { server->serve(); });
}

void stop(RunningServer& running) {
  running.server->shutdown();
  running.thread.join();
}

// Runs when fuzzing ends: everything a connection held must have been given
// back once the last clients' rooms and pairs have run out.
void checkNothingLeaked() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto active = state->plain.server->Stats().first + state->guarded.server->Stats().first;
    const int descriptors = relay::test::connectionDescriptorCount();
    if (active == 0 && descriptors <= state->descriptorsAtStart) break;
    if (std::chrono::steady_clock::now() > deadline) {
      listDescriptors();
      fail("leak:", "active pairs " + std::to_string(active) + ", descriptors " +
                        std::to_string(descriptors) + " (at start " +
                        std::to_string(state->descriptorsAtStart) + ")");
    }
    std::this_thread::sleep_for(20ms);
  }
  stop(state->plain);
  stop(state->guarded);
  std::fprintf(stderr, "handshake_fuzz: no pair or descriptor left behind\n");
}

// One frame of the reference decoder over bytes the client sent and then
// ended (half-close): its payload, or why the server cannot read it.
struct Decoded {
  bool complete = false;
  std::string payload;   // when complete and valid
  bool invalid = false;  // complete header with a bad length
  std::size_t end = 0;
};

Decoded decodeOne(std::string_view data, std::size_t position) {
  while (position < data.size() && data[position] == '\x01') ++position;
  if (data.size() - position < 4) return {};
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    length = length << 8 | static_cast<unsigned char>(data[position + i]);
  }
  position += 4;
  if (length == 0 || length > 4096) return {true, "", true, position};
  if (data.size() - position < length) return {};
  return {true, std::string(data.substr(position, length)), false, position + length};
}

std::string frame(std::string_view payload) {
  const auto size = payload.size();
  std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                  static_cast<char>(size >> 8), static_cast<char>(size)};
  return out.append(payload);
}

// What the server must answer to data.
struct Expected {
  std::string reply;            // exact bytes before the close, or before "ok"
  bool admitted = false;        // reply is followed by "ok" and the waiting/paired stream
  bool needsMoreBytes = false;  // the server waits for bytes that are not there
};

Expected expectedAnswer(std::string_view data, bool withPassword) {
  const Decoded first = decodeOne(data, 0);
  if (!first.complete) return {"", false, true};
  if (first.invalid) return {};
  const std::string& message = first.payload;
  if (message.starts_with("assign:")) return {frame("error:assign not supported")};
  if (!message.starts_with("room:")) return {frame("error:invalid message")};
  if (message.size() == 5) return {frame("error:empty room name")};
  if (!withPassword) return {"", true};
  const Decoded answer = decodeOne(data, first.end);
  Expected expected{frame("auth-required")};
  if (!answer.complete) {
    expected.needsMoreBytes = true;
  } else if (!answer.invalid && answer.payload == std::string("auth:") + password) {
    expected.admitted = true;
  } else if (!answer.invalid) {
    expected.reply += frame("error:auth failed");
  }
  return expected;
}

class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) fail("socket");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Hundreds of runs a second leave more closed connections in TIME_WAIT
    // than loopback has ports; wait for ports to come free rather than fail.
    // libFuzzer's timer signal may interrupt the connect, which then goes on
    // in the background: wait for its outcome.
    for (int attempt = 0;; ++attempt) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
      if (errno == EISCONN) break;
      if (errno == EINTR || errno == EALREADY || errno == EINPROGRESS) {
        if (const int error = connectOutcome(); error != 0) fail("connect:", std::strerror(error));
        break;
      }
      if (errno != EADDRNOTAVAIL || attempt == 3000) fail("connect:", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Client() { ::close(fd_); }

  // The error of a connect under way once it has ended (0: connected).
  int connectOutcome() const {
    pollfd writable{fd_, POLLOUT, 0};
    while (::poll(&writable, 1, 5000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }

  // False once the server has closed (a reply may end the handshake early).
  bool send(std::string_view bytes, std::size_t piece) {
    while (!bytes.empty()) {
      const std::size_t size = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
      const ssize_t sent = ::send(fd_, bytes.data(), size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  void halfClose() { ::shutdown(fd_, SHUT_WR); }
  void reset() {
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }

  enum class End { closed, reset, stillOpen };

  // Reads exactly size bytes, or fewer when the connection ends first.
  End read(std::string& out, std::size_t size) {
    while (out.size() < size) {
      char buffer[512];
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (got > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0) return End::closed;
      if (errno == EINTR) continue;  // libFuzzer's timer signal
      if (errno == ECONNRESET) return End::reset;
      if (errno == EAGAIN || errno == EWOULDBLOCK) fail("hang: no answer and no close");
      fail("recv", std::to_string(errno));
    }
    return End::stillOpen;
  }

  // What has arrived already, without waiting.
  std::string drain() {
    std::string out;
    char buffer[512];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
};

// After "ok": keep-alive bytes, then perhaps "paired" and relayed bytes.
void checkAfterOk(std::string_view rest) {
  const std::string paired = frame("paired");
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == '\x01') ++i;
  rest.remove_prefix(i);
  const std::size_t compared = std::min(rest.size(), paired.size());
  if (rest.substr(0, compared) != std::string_view(paired).substr(0, compared)) {
    fail("after ok:", printable(rest));
  }
}

void talk(std::uint16_t port, bool withPassword, unsigned mode, std::size_t piece, std::size_t cut,
          std::string_view data) {
  Client client(port);
  if (mode >= 2) {
    client.send(data.substr(0, cut), piece);
    if (mode == 3) client.reset();
    return;
  }

  const Expected expected = expectedAnswer(data, withPassword);
  const bool sentAll = client.send(data, piece);
  if (mode == 0 || expected.needsMoreBytes || !sentAll) client.halfClose();

  std::string answer;
  auto end = client.read(answer, expected.reply.size());
  if (answer != std::string_view(expected.reply).substr(0, answer.size())) {
    fail("wrong answer:",
         printable(answer) + " expected " + printable(expected.reply) + " for " + printable(data));
  }
  if (end == Client::End::reset) return;  // the close came as a reset: what arrived was right
  if (end == Client::End::closed) {
    if (answer.size() < expected.reply.size()) fail("closed early:", printable(answer));
    return;
  }

  if (!expected.admitted) {
    std::string extra;
    end = client.read(extra, 1);
    if (end == Client::End::stillOpen) {
      fail("bytes after the answer:",
           printable(expected.reply) + " then " + printable(extra) + " for " + printable(data));
    }
    return;
  }
  std::string ok;
  end = client.read(ok, 6);
  if (ok != std::string_view(frame("ok")).substr(0, ok.size())) fail("not ok:", printable(ok));
  if (end == Client::End::stillOpen) checkAfterOk(client.drain());
}

void checkLogLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) fail("control byte in a log line:", printable(line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  relay::log::setSink(checkLogLine);
  state = new State;  // lives for the whole run
  start(state->plain, false);
  start(state->guarded, true);
  state->descriptorsAtStart = relay::test::connectionDescriptorCount();
  std::atexit(checkNothingLeaked);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3) return 0;
  const bool withPassword = (bytes[0] & 1) != 0;
  const unsigned mode = (bytes[0] >> 1) & 3;
  const std::size_t piece = bytes[1];
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 3, size - 3);
  const std::size_t cut = data.size() * bytes[2] / 255;
  auto& running = withPassword ? state->guarded : state->plain;
  talk(running.server->port(), withPassword, mode, piece, cut, data);
  return 0;
}
