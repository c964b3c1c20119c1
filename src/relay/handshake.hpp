// One connection's handshake as a state machine with no socket and no clock:
// it is told what the client sent and how each write went, and answers with
// the next thing to do. The caller only carries actions out, so every rule
// down to the single byte is testable without a network.
//
// Reads never ask for a byte past the frame being read: whatever the client
// sends behind its last handshake frame belongs to the relayed stream.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "relay/counters.hpp"
#include "relay/frame.hpp"

namespace relay {

class Handshake {
 public:
  enum class Step {
    read,    // read at most space().size() bytes into space(), then received()
    write,   // write frame() whole under the handshake deadline, then wrote()
    admit,   // a room request for name(): admitted(), or refuse() with a reply
    room,    // admitted ("ok" is out): name() is the room
    assign,  // an assignment request: name() is the key; the caller answers
    verify,  // the password frame came: passwordRight() says how it went;
             // verified(), or lockedOut() with a reply
    close,   // close the connection
  };

  struct Action {
    explicit(false) Action(Step next, bool deadline = false, std::string line = {})
        : step(next), newDeadline(deadline), log(std::move(line)) {}

    Step step;
    // read: a new frame begins here, so its read deadline starts now.
    bool newDeadline = false;
    // A line to log first (without the connection's address), or empty.
    std::string log;
    // write: the reply that ends the handshake, whether it admits or refuses.
    bool finalReply = false;
  };

  // An empty password asks for none.
  explicit Handshake(std::string_view password);

  Action start();
  Action received(std::size_t bytes);
  Action endOfStream();
  Action readFailed(const Error& error);
  Action wrote(const Error& error);
  Action admitted();
  Action refuse(std::string_view reply);
  // The answer to the password frame: "ok" or "error:auth failed".
  Action verified();
  // The address may try no more passwords for now: reply instead.
  Action lockedOut(std::string_view reply);
  bool passwordRight() const { return passwordRight_; }

  // Where the next read goes; never longer than the rest of the frame.
  std::span<unsigned char> space();
  // Nothing of the awaited frame has come yet (keep-alive bytes may have).
  bool atFrameStart() const { return reader_.atFrameStart(); }
  std::string_view frame() const { return out_; }
  // The write asked for is the "ok" that admits a room request.
  bool answeringOk() const { return state_ == State::writingOk; }
  std::string_view name() const { return name_; }
  // How it ended, for the metrics; none for a room refused at admission.
  std::optional<HandshakeOutcome> outcome() const { return outcome_; }

 private:
  enum class State {
    readingRequest,
    admitting,
    writingAuthRequired,
    readingAuth,
    writingOk,
    refusing,
    over
  };

  Action expectFrame(State state);
  Action frameDone();
  Action onRequest();
  Action onAuth();
  Action write(State state, std::string_view payload);
  Action fail(std::string log, std::optional<HandshakeOutcome> outcome);
  std::string_view readLabel() const;

  const std::string password_;
  State state_ = State::readingRequest;
  FrameReader reader_;
  std::string out_;
  std::string name_;
  std::optional<HandshakeOutcome> outcome_;
  bool passwordRight_ = false;
};

}  // namespace relay
