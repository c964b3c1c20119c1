// The client side of the relay handshake: connect (through an assignment
// when asked), ask for the room, answer a password request, wait for the
// partner. What follows "paired" on the returned socket is the partner's data.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "client/args.hpp"
#include "client/timings.hpp"
#include "common/error.hpp"
#include "relay/asio.hpp"

namespace relay::client {

struct SessionRequest {
  std::string host;
  std::string port;
  std::string room;
  std::optional<std::string> password;
  bool assign = false;
  std::optional<std::chrono::milliseconds> partnerTimeout;
};

// On failure the error's message is the whole complaint, ready to follow
// "relay-cat: " ("relay refused: ...", "cannot connect to HOST:PORT: ...").
// admitted runs once the relay has accepted the room request.
awaitable<std::pair<std::optional<tcp::socket>, Error>> openSession(SessionRequest request,
                                                                    Timings timings,
                                                                    std::function<void()> admitted);

// Runs openSession on an event loop of its own in the calling thread.
std::pair<std::optional<tcp::socket>, Error> openSessionBlocking(asio::io_context& io,
                                                                 SessionRequest request,
                                                                 Timings timings,
                                                                 std::function<void()> admitted);

}  // namespace relay::client
