// What a live upgrade needs of the handshakes under way on one event loop:
// each handshake records what it read and wrote, so that another process
// can replay it to the same point, and parks (its coroutine waits, its
// socket untouched) when the loop freezes, until it is told to go on or
// that another process has taken it.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

#include "policy/admission.hpp"

namespace relay {

class Conn;

// The bytes a handshake has consumed and how many of its reply bytes are out.
struct HandshakeRecord {
  std::string input;
  std::size_t written = 0;
  bool operator==(const HandshakeRecord&) const = default;
};

struct HandshakeSlot {
  enum class Verdict { none, resume, handedOver };
  // A balancer's connection still reading the PROXY header, or a handshake.
  enum class Stage { proxyHeader, handshake };

  Stage stage = Stage::handshake;
  Conn* conn = nullptr;
  const std::string* remote = nullptr;
  AddressKey source;  // what the connection's ticket counts under
  HandshakeRecord record;
  bool reading = false;  // waiting for the client: a freeze may cancel the wait
  bool parked = false;
  Verdict verdict = Verdict::none;
};

// On the loop's thread only.
struct LoopHandover {
  bool freezing = false;      // handshakes park at their next read
  bool acceptPaused = false;  // the accept loop stops at its next accept
  bool acceptRunning = false;
  std::unordered_set<HandshakeSlot*> handshakes;

  // Every handshake parked, and the accept loop ended: nothing on the loop
  // can start a new connection or take a room.
  bool still() const {
    if (acceptRunning) return false;
    for (const HandshakeSlot* slot : handshakes) {
      if (!slot->parked) return false;
    }
    return true;
  }
};

}  // namespace relay
