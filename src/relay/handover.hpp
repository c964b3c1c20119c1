// Live upgrade: the relay's connections move to a new process over a
// channel (see upgrade/channel.hpp). The old process stops accepting, lets
// every handshake reach a read and park there, freezes its waiting rooms
// and pairs, and sends all of it with the descriptors, the listener and the
// transfer budget's usage, each connection with the address its limits and
// budget count it under (a balancer's client's, not the balancer's). The
// new process decodes everything and answers "taken"; the old one answers
// "released" and lets go, and only then does the new one start what it
// received. Until "released" the old process may still resume everything:
// the new one never touched a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "policy/admission.hpp"
#include "policy/budget.hpp"
#include "relay/handshake_slots.hpp"
#include "relay/loop_group.hpp"
#include "relay/pipe.hpp"
#include "relay/room_table.hpp"
#include "runtime/asio.hpp"
#include "runtime/timings.hpp"

namespace relay {

// What a hand-over works on, from the server that owns it.
struct HandoverParts {
  LoopGroup& loops;
  RoomTable& rooms;
  Admission& admission;
  const Timings& timings;
  // The transfer budget, if any: its usage goes over at the freeze.
  Budget* budget;
  // On the loop: a balancer's connection still reading its PROXY header,
  // which replays the bytes of it consumed first.
  std::function<void(Loop&, tcp::socket, Admission::Ticket, HandshakeRecord)> startProxyStage;
  // On the loop: the connection task of a handshake handed over, which
  // replays the record first.
  std::function<void(Loop&, tcp::socket, std::string remote, Admission::Ticket, HandshakeRecord)>
      startHandshake;
  // On the loop: a pair handed over, with both its tickets.
  std::function<void(Loop&, tcp::socket, tcp::socket, CarriedPair, Admission::Ticket,
                     Admission::Ticket)>
      startPair;
};

// The old process's half; any thread but a loop's, while the loops run.
// Returns no error once the new process holds everything and `serving`
// (when given) has returned no error; the loops are then stopped. Until
// then the listener stays open here: when `serving` returns an error (the
// new process is gone), the loops accept again and that error is returned,
// the connections handed over being lost with the new process.
Error handOver(const HandoverParts& parts, int channel, std::chrono::milliseconds limit,
               const std::function<Error()>& serving = {});

// The new process's half, in place of listen.
Error takeOver(const HandoverParts& parts, int channel, std::int64_t oldPid);

}  // namespace relay
