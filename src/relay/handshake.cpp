/*
 * Advances one client through its room or assignment request, an optional password exchange and
 * the closing reply, returning the next action from each event. Incoming bytes gather in the frame
 * reader until a frame is complete, and the current state then decides whether it is parsed as a
 * request or as a password. Replies are encoded into a buffer that the caller writes out, and the
 * result of that write picks the following step. The outcome is recorded along the way, so a
 * refusal's reason is set before its reply is written.
 */
#include "relay/handshake.hpp"

#include <openssl/crypto.h>

#include "common/log.hpp"
#include "protocol/protocol.hpp"

namespace relay {

Handshake::Handshake(std::string_view password) : password_(password) {}

Handshake::Action Handshake::start() { return expectFrame(State::readingRequest); }

std::span<unsigned char> Handshake::space() { return reader_.space(); }

// A partial frame asks for another read without a new deadline, so a client sending one byte at a
// time stays under the deadline set when the frame began.
Handshake::Action Handshake::received(std::size_t bytes) {
  switch (reader_.received(bytes)) {
    case FrameReader::Progress::partial:
      return {Step::read};
    case FrameReader::Progress::complete:
      return frameDone();
    case FrameReader::Progress::invalidLength:
      break;
  }
  return readFailed(reader_.lengthError());
}

Handshake::Action Handshake::endOfStream() {
  const Error error = reader_.endOfStream();
  // A client that simply went away before its request is not worth a line.
  if (state_ == State::readingRequest && isCleanEof(error)) return fail("", HandshakeOutcome::eof);
  return readFailed(error);
}

Handshake::Action Handshake::readFailed(const Error& error) {
  const auto outcome =
      state_ == State::readingAuth ? HandshakeOutcome::authReadError : HandshakeOutcome::readError;
  return fail(std::string(readLabel()) + ": " + error.message(), outcome);
}

// The state set by write() tells which reply this result belongs to. A wrong password, for
// example, arrives here as refusing with authFailed already stored, and closes with that outcome
// whether or not the write failed.
Handshake::Action Handshake::wrote(const Error& error) {
  switch (state_) {
    case State::writingAuthRequired:
      if (error) {
        return fail("write auth-required: " + error.message(), HandshakeOutcome::authRequiredWrite);
      }
      return expectFrame(State::readingAuth);
    case State::writingOk:
      if (error) return fail("write ok: " + error.message(), HandshakeOutcome::okWrite);
      state_ = State::over;
      outcome_ = HandshakeOutcome::ok;
      return {Step::room};
    default:  // a refusal: whether it arrived changes nothing
      return fail("", outcome_);
  }
}

Handshake::Action Handshake::admitted() {
  if (!password_.empty()) return write(State::writingAuthRequired, protocol::authRequired);
  return write(State::writingOk, protocol::ok);
}

// Leaves the outcome unset, unlike the refusals decided in this class.
Handshake::Action Handshake::refuse(std::string_view reply) {
  return write(State::refusing, reply);
}

Handshake::Action Handshake::expectFrame(State state) {
  state_ = state;
  reader_.restart();
  return {Step::read, true};
}

Handshake::Action Handshake::frameDone() {
  return state_ == State::readingAuth ? onAuth() : onRequest();
}

Handshake::Action Handshake::onRequest() {
  const std::string_view message = reader_.payload();
  if (message.starts_with(protocol::assignRequest)) {
    name_ = message.substr(protocol::assignRequest.size());
    state_ = State::over;
    outcome_ = HandshakeOutcome::ok;
    return {Step::assign};
  }
  if (!message.starts_with(protocol::roomRequest)) {
    outcome_ = HandshakeOutcome::invalidMessage;
    auto action = write(State::refusing, protocol::invalidMessage);
    action.log = "invalid message: " + log::excerpt(message);
    return action;
  }
  // The prefix already matched, so equal length means that nothing follows it: the room name is
  // empty.
  if (message.size() == protocol::roomRequest.size()) {
    outcome_ = HandshakeOutcome::emptyRoom;
    return write(State::refusing, protocol::emptyRoomName);
  }
  name_ = message.substr(protocol::roomRequest.size());
  state_ = State::admitting;
  return {Step::admit};
}

// Compared in constant time, so the reply's timing tells nothing about how
// much of a guess was right.
Handshake::Action Handshake::onAuth() {
  const std::string expected = std::string(protocol::authRequest) + password_;
  const std::string& answer = reader_.payload();
  // The length check comes first because CRYPTO_memcmp reads expected.size() bytes from both
  // buffers; a shorter answer would be read past its end.
  passwordRight_ = answer.size() == expected.size() &&
                   CRYPTO_memcmp(answer.data(), expected.data(), expected.size()) == 0;
  return {Step::verify};
}

Handshake::Action Handshake::verified() {
  if (!passwordRight_) {
    outcome_ = HandshakeOutcome::authFailed;
    return write(State::refusing, protocol::authFailed);
  }
  return write(State::writingOk, protocol::ok);
}

// Does not look at passwordRight_, so even a correct password is refused here.
Handshake::Action Handshake::lockedOut(std::string_view reply) {
  outcome_ = HandshakeOutcome::authLockedOut;
  return write(State::refusing, reply);
}

Handshake::Action Handshake::write(State state, std::string_view payload) {
  state_ = state;
  // Kept in a member because frame() returns a view of it, which must stay valid until the write
  // is done.
  out_ = encodeFrame(payload);
  Action action{Step::write};
  action.finalReply = state != State::writingAuthRequired;
  return action;
}

Handshake::Action Handshake::fail(std::string log, std::optional<HandshakeOutcome> outcome) {
  state_ = State::over;
  outcome_ = outcome;
  return {Step::close, false, std::move(log)};
}

std::string_view Handshake::readLabel() const {
  return state_ == State::readingAuth ? "read auth" : "read room frame";
}

}  // namespace relay
