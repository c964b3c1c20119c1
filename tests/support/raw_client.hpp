// A blocking loopback client on a plain descriptor, and small helpers around it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/descriptors.hpp"

namespace relay::test {

// Polls condition until it holds or limit passes; returns its last value.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True when text holds a control byte (below 0x20, or 0x7f).
inline bool hasControlByte(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// A blocking loopback client on a plain descriptor, every wait bounded. The
// socket can be made before it connects, so that a test can hold its
// descriptor while the process is short of them.
class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket: " + std::to_string(errno));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  explicit RawClient(std::uint16_t port) : RawClient() { connect(port); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  void connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect: " + std::to_string(errno));
    }
  }

  // False when the connection failed before everything was sent.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!waitFor(POLLOUT, Clock::now() + std::chrono::seconds(10))) return false;
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  bool sendFrame(std::string_view payload) {
    const auto size = payload.size();
    std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
    return send(frame.append(payload));
  }

  // Exactly size bytes, or nothing when the connection ends or limit passes.
  std::optional<std::string> readExactly(
      std::size_t size, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    std::string data;
    while (data.size() < size) {
      if (!waitFor(POLLIN, deadline)) return std::nullopt;
      char buffer[65536];
      const std::size_t want = std::min(sizeof buffer, size - data.size());
      const ssize_t got = ::recv(fd_, buffer, want, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
  }

  // The next frame, keep-alive bytes before it counted; nothing when the
  // connection ends or no frame arrives within limit.
  std::optional<std::string> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    auto first = readExactly(1, left());
    while (first && (*first)[0] == '\x01') {
      ++keepAlives;
      first = readExactly(1, left());
    }
    if (!first) return std::nullopt;
    auto rest = readExactly(3, left());
    if (!rest) return std::nullopt;
    const std::string header = *first + *rest;
    std::size_t length = 0;
    for (const char byte : header) length = length << 8 | static_cast<unsigned char>(byte);
    if (length > 4096) return std::nullopt;
    return readExactly(length, left());
  }

  // True when the peer ended the connection (end of stream or reset) within
  // limit; bytes that arrive meanwhile are dropped.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (!waitFor(POLLIN, deadline)) return false;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) return true;
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got < 0) return true;
    }
  }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // An abortive close: the peer gets a reset.
  void reset() {
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
  }
  void setReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  int fd() const { return fd_; }

  int keepAlives = 0;

 private:
  bool waitFor(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return false;
      pollfd entry{fd_, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      if (ready > 0) return true;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return false;
      return false;
    }
  }

  int fd_;
};

// A pair of clients in room, both told "paired".
struct RawPair {
  std::unique_ptr<RawClient> first;
  std::unique_ptr<RawClient> second;
};

inline RawPair makeRawPair(std::uint16_t port, const std::string& room) {
  RawPair pair{std::make_unique<RawClient>(port), nullptr};
  pair.first->sendFrame("room:" + room);
  if (pair.first->readFrame() != "ok") throw std::runtime_error("first client: no ok");
  // "ok" comes before the room exists; a keep-alive byte shows the first
  // client waits in it, so the second one joins rather than creates it.
  if (pair.first->readExactly(1) != "\x01") throw std::runtime_error("first client: no keep-alive");
  pair.second = std::make_unique<RawClient>(port);
  pair.second->sendFrame("room:" + room);
  if (pair.second->readFrame() != "ok" || pair.second->readFrame() != "paired" ||
      pair.first->readFrame() != "paired") {
    throw std::runtime_error("pairing failed in room " + room);
  }
  return pair;
}

}  // namespace relay::test
