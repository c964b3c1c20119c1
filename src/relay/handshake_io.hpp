// A handshake's reads and writes, as a live upgrade needs them: every byte
// consumed and every reply byte written is recorded; a handshake taken over
// from another process first replays its record (the state machine is
// deterministic, so it reaches the same point without touching the socket);
// and while the loop freezes, a handshake waiting for its client parks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "relay/conn.hpp"
#include "relay/handshake.hpp"
#include "relay/handshake_slots.hpp"
#include "runtime/asio.hpp"

namespace relay {

// Writes one reply frame under the deadline. Every handshake write runs
// under one, the error replies included, so that no reply can hold a task.
awaitable<Error> reply(Conn& conn, std::string_view message, std::chrono::milliseconds deadline);

class HandshakeIo {
 public:
  HandshakeIo(Conn& conn, const std::string& remote, const AddressKey& source, LoopHandover& loop,
              HandshakeRecord replay, HandshakeSlot::Stage stage = HandshakeSlot::Stage::handshake);
  HandshakeIo(const HandshakeIo&) = delete;
  HandshakeIo& operator=(const HandshakeIo&) = delete;
  ~HandshakeIo();

  // One read the handshake asks for. Where a frame begins, its read
  // deadline starts. Keep-alive bytes ahead of a frame are dropped: the
  // frame reader drops those its reads bring; once a read brought nothing
  // else, the rest of the run is peeked at and dropped a run per read.
  awaitable<Handshake::Action> read(Handshake& handshake, bool newFrame,
                                    std::chrono::milliseconds deadline);
  // Writes the frame whole under the deadline (the part already written
  // before a hand-over is skipped).
  awaitable<Error> write(std::string_view frame, std::chrono::milliseconds deadline);
  // For the PROXY header's stage, which peeks and then consumes: the bytes
  // it consumed in the process that handed it over (once), a peek that
  // parks while the loop freezes (and fails once another process took the
  // connection), and the bytes consumed since.
  std::string takeReplayed() { return std::exchange(replay_.input, {}); }
  awaitable<IoResult> peekSome(asio::mutable_buffer buffer);
  void consumed(const std::uint8_t* data, std::size_t size);
  // Another process took the connection: it is no longer this one's.
  bool handedOver() const { return handedOver_; }

 private:
  bool replayRead(Handshake& handshake, Handshake::Action& action);
  awaitable<bool> park();
  bool frozenAway(const error_code& error) const;

  Conn& conn_;
  LoopHandover& loop_;
  HandshakeSlot slot_;
  HandshakeRecord replay_;
  std::size_t replayed_ = 0;
  bool freshDeadline_ = false;  // the first read after a replay starts a deadline
  bool handedOver_ = false;
};

}  // namespace relay
