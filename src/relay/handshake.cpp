#include "relay/handshake.hpp"

#include <openssl/crypto.h>

#include "common/log.hpp"
#include "relay/frame.hpp"

namespace relay {

Handshake::Handshake(std::string_view password) : password_(password) {}

Handshake::Action Handshake::start() { return readFrame(State::readingRequest); }

std::span<unsigned char> Handshake::space() {
  if (headerBytes_ < header_.size()) {
    return {header_.data() + headerBytes_, header_.size() - headerBytes_};
  }
  auto* payload = reinterpret_cast<unsigned char*>(payload_.data());
  return {payload + payloadBytes_, payload_.size() - payloadBytes_};
}

Handshake::Action Handshake::received(std::size_t bytes) {
  if (headerBytes_ == header_.size()) {
    payloadBytes_ += bytes;
    if (payloadBytes_ < payload_.size()) return {Step::read};
    return frameDone();
  }
  // Keep-alive bytes where a header would begin are dropped: close the gap
  // they leave, in place.
  const std::size_t end = headerBytes_ + bytes;
  for (std::size_t i = headerBytes_; i < end; ++i) {
    if (headerBytes_ == 0 && header_[i] == keepAliveByte) continue;
    header_[headerBytes_++] = header_[i];
  }
  if (headerBytes_ < header_.size()) return {Step::read};
  const std::uint32_t length = decodeFrameHeader(header_);
  if (length == 0 || length > maxFramePayload) return readFailed(invalidLengthError(length));
  payload_.assign(length, '\0');
  payloadBytes_ = 0;
  return {Step::read};
}

// The end of the stream, told apart per exact read of the frame reader: a
// read that got none of its bytes reports "EOF", one cut short "unexpected
// EOF" (the first header byte, the other three, the payload).
Handshake::Action Handshake::endOfStream() {
  const bool cut = headerBytes_ < header_.size() ? headerBytes_ > 1 : payloadBytes_ > 0;
  const Error error = cut ? unexpectedEofError() : eofError();
  // A client that simply went away before its request is not worth a line.
  if (state_ == State::readingRequest && !cut) return fail("", HandshakeOutcome::eof);
  return readFailed(error);
}

Handshake::Action Handshake::readFailed(const Error& error) {
  const auto outcome =
      state_ == State::readingAuth ? HandshakeOutcome::authReadError : HandshakeOutcome::readError;
  return fail(std::string(readLabel()) + ": " + error.message(), outcome);
}

Handshake::Action Handshake::wrote(const Error& error) {
  switch (state_) {
    case State::writingAuthRequired:
      if (error) {
        return fail("write auth-required: " + error.message(), HandshakeOutcome::authRequiredWrite);
      }
      return readFrame(State::readingAuth);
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
  if (!password_.empty()) return write(State::writingAuthRequired, "auth-required");
  return write(State::writingOk, "ok");
}

Handshake::Action Handshake::refuse(std::string_view reply) {
  return write(State::refusing, reply);
}

Handshake::Action Handshake::readFrame(State state) {
  state_ = state;
  headerBytes_ = 0;
  payload_.clear();
  payloadBytes_ = 0;
  return {Step::read, true};
}

Handshake::Action Handshake::frameDone() {
  return state_ == State::readingAuth ? onAuth() : onRequest();
}

Handshake::Action Handshake::onRequest() {
  const std::string_view message = payload_;
  if (message.starts_with("assign:")) {
    name_ = message.substr(7);
    state_ = State::over;
    outcome_ = HandshakeOutcome::ok;
    return {Step::assign};
  }
  if (!message.starts_with("room:")) {
    outcome_ = HandshakeOutcome::invalidMessage;
    auto action = write(State::refusing, "error:invalid message");
    action.log = "invalid message: " + log::excerpt(message);
    return action;
  }
  if (message.size() == 5) {
    outcome_ = HandshakeOutcome::emptyRoom;
    return write(State::refusing, "error:empty room name");
  }
  name_ = message.substr(5);
  state_ = State::admitting;
  return {Step::admit};
}

// Compared in constant time, so the reply's timing tells nothing about how
// much of a guess was right.
Handshake::Action Handshake::onAuth() {
  const std::string expected = "auth:" + password_;
  const bool matches = payload_.size() == expected.size() &&
                       CRYPTO_memcmp(payload_.data(), expected.data(), expected.size()) == 0;
  if (!matches) {
    outcome_ = HandshakeOutcome::authFailed;
    return write(State::refusing, "error:auth failed");
  }
  return write(State::writingOk, "ok");
}

Handshake::Action Handshake::write(State state, std::string_view payload) {
  state_ = state;
  const auto header = encodeFrameHeader(payload.size());
  out_.assign(header.begin(), header.end());
  out_.append(payload);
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
