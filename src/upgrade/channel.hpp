// The channel between an old relay process and the new one that takes over
// from it: a connected AF_UNIX SOCK_SEQPACKET socket, over which each message
// keeps its bounds and carries descriptors (SCM_RIGHTS) with its bytes.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace relay::upgrade {

// The most descriptors one message carries (the kernel takes at most 253).
inline constexpr std::size_t maxDescriptors = 250;
// The most bytes one message carries: well under a socket buffer's default.
inline constexpr std::size_t maxBytes = 64 * 1024;

// One message: its bytes and the descriptors passed with them. The
// descriptors are the message's own, closed with it unless released.
struct Message {
  Message() = default;
  Message(std::string messageBytes, std::vector<int> descriptors)
      : bytes(std::move(messageBytes)), fds(std::move(descriptors)) {}
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { close(); }

  // Hands the descriptors to the caller, who closes them from now on.
  std::vector<int> release() { return std::exchange(fds, {}); }
  void close();

  std::string bytes;
  std::vector<int> fds;
};

// Sends one message; fails when the other process has gone. An empty message
// without descriptors reads as the end of the stream, so it is refused.
Error send(int channel, std::string_view bytes, std::span<const int> fds = {});
// As send, but fails once `limit` has passed with the channel still full
// (the other process has stopped reading).
Error send(int channel, std::string_view bytes, std::span<const int> fds,
           std::chrono::milliseconds limit);

// Waits at most `limit` for one message. Received descriptors arrive with
// FD_CLOEXEC set. An Error on time-out, on end of stream (the other process
// has gone) and on a message cut short (its descriptors are closed then).
std::pair<Message, Error> receive(int channel, std::chrono::milliseconds limit);

}  // namespace relay::upgrade
