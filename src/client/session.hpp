// The client side of the relay handshake: connect (through an assignment
// when asked), ask for the room, answer a password request, wait for the
// partner. What follows "paired" on the returned socket is the partner's data.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/args.hpp"
#include "client/timings.hpp"
#include "common/error.hpp"
#include "runtime/asio.hpp"

namespace relay::client {

struct SessionRequest {
  std::string host;
  std::string port;
  std::string room;
  std::optional<std::string> password;
  bool assign = false;
  std::optional<std::chrono::milliseconds> partnerTimeout;
  // Answer a password request of an assigned relay too, not only of host:port.
  bool passwordForAssigned = false;
};

// Called once the relay has accepted the room request, with "assigned by
// HOST:PORT to HOST:PORT" when an assignment led there, else "".
using Admitted = std::function<void(std::string_view assignment)>;

// On failure the error's message is the whole complaint, ready to follow
// "relay-cat: " ("relay refused: ...", "cannot connect to HOST:PORT: ...");
// any text from the relay in it is escaped for a terminal.
awaitable<std::pair<std::optional<tcp::socket>, Error>> openSession(SessionRequest request,
                                                                    Timings timings,
                                                                    Admitted admitted);

// Runs openSession on an event loop of its own in the calling thread.
std::pair<std::optional<tcp::socket>, Error> openSessionBlocking(asio::io_context& io,
                                                                 SessionRequest request,
                                                                 Timings timings,
                                                                 Admitted admitted);

}  // namespace relay::client
