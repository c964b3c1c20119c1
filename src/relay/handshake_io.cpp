#include "relay/handshake_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "relay/frame.hpp"

namespace relay {

awaitable<Error> reply(Conn& conn, std::string_view message, std::chrono::milliseconds deadline) {
  conn.setWriteDeadline(deadline);
  co_return co_await writeFrame(conn, message);
}

HandshakeIo::HandshakeIo(Conn& conn, const std::string& remote, const AddressKey& source,
                         LoopHandover& loop, HandshakeRecord replay, HandshakeSlot::Stage stage)
    : conn_(conn), loop_(loop), replay_(std::move(replay)) {
  slot_.stage = stage;
  slot_.conn = &conn_;
  slot_.remote = &remote;
  slot_.source = source;
  freshDeadline_ = !replay_.input.empty() || replay_.written > 0;
  loop_.handshakes.insert(&slot_);
}

HandshakeIo::~HandshakeIo() { loop_.handshakes.erase(&slot_); }

awaitable<Handshake::Action> HandshakeIo::read(Handshake& handshake, bool newFrame,
                                               std::chrono::milliseconds deadline) {
  Handshake::Action action{Handshake::Step::read};
  if (replayRead(handshake, action)) co_return action;
  if (newFrame || std::exchange(freshDeadline_, false)) conn_.setReadDeadline(deadline);
  // A frame's first read goes straight for its header, the read that
  // nearly every client needs. A later read that finds the frame still
  // unbegun follows reads that brought only keep-alive bytes: inside such a
  // run, peeking drops the rest of it a run per read.
  bool dropping = !newFrame && handshake.atFrameStart();
  for (;;) {
    if (loop_.freezing && !co_await park()) co_return Handshake::Action{Handshake::Step::close};
    slot_.reading = true;
    if (dropping) {
      const Error error = co_await dropKeepAlives(conn_);
      slot_.reading = false;
      if (frozenAway(error.code())) continue;
      if (error) {
        co_return error.code() == asio::error::eof ? handshake.endOfStream()
                                                   : handshake.readFailed(error);
      }
      dropping = false;
      slot_.reading = true;
    }
    const auto space = handshake.space();
    const auto [bytes, error] = co_await conn_.readSome(asio::buffer(space.data(), space.size()));
    slot_.reading = false;
    if (frozenAway(error)) continue;
    if (error == asio::error::eof) co_return handshake.endOfStream();
    if (error) co_return handshake.readFailed(Error::fromCode(error));
    slot_.record.input.append(reinterpret_cast<const char*>(space.data()), bytes);
    co_return handshake.received(bytes);
  }
}

awaitable<IoResult> HandshakeIo::peekSome(asio::mutable_buffer buffer) {
  for (;;) {
    if (loop_.freezing && !co_await park()) {
      co_return IoResult{.bytes = 0, .error = asio::error::operation_aborted};
    }
    slot_.reading = true;
    const auto result = co_await conn_.peekSome(buffer);
    slot_.reading = false;
    if (frozenAway(result.error)) continue;
    co_return result;
  }
}

void HandshakeIo::consumed(const std::uint8_t* data, std::size_t size) {
  slot_.record.input.append(reinterpret_cast<const char*>(data), size);
}

// Feeds the handshake what it consumed in the process that handed it over.
bool HandshakeIo::replayRead(Handshake& handshake, Handshake::Action& action) {
  if (replayed_ >= replay_.input.size()) return false;
  const auto space = handshake.space();
  const std::size_t size = std::min(space.size(), replay_.input.size() - replayed_);
  std::memcpy(space.data(), replay_.input.data() + replayed_, size);
  slot_.record.input.append(replay_.input, replayed_, size);
  replayed_ += size;
  action = handshake.received(size);
  return true;
}

awaitable<Error> HandshakeIo::write(std::string_view frame, std::chrono::milliseconds deadline) {
  const std::size_t skipped = std::min(replay_.written, frame.size());
  replay_.written -= skipped;
  slot_.record.written += skipped;
  if (skipped == frame.size()) co_return Error{};
  conn_.setWriteDeadline(deadline);
  const auto [bytes, error] = co_await conn_.writeAll(asio::buffer(frame.substr(skipped)));
  slot_.record.written += bytes;
  co_return Error::fromCode(error);
}

// A wait the freeze cancelled: nothing was consumed, so the read is tried
// again once the verdict is in.
bool HandshakeIo::frozenAway(const error_code& error) const {
  return error == asio::error::operation_aborted && loop_.freezing;
}

// Waits for the verdict on the connection's own timer, idle while no
// operation waits. False when another process took the connection: this
// process's descriptor is closed then, the connection left open.
awaitable<bool> HandshakeIo::park() {
  slot_.parked = true;
  while (slot_.verdict == HandshakeSlot::Verdict::none) {
    conn_.timer().expires_at(Conn::Clock::time_point::max());
    co_await conn_.timer().async_wait(asTuple);
  }
  slot_.parked = false;
  if (std::exchange(slot_.verdict, HandshakeSlot::Verdict::none) ==
      HandshakeSlot::Verdict::resume) {
    co_return true;
  }
  handedOver_ = true;
  error_code ignored;
  const int descriptor = conn_.socket().release(ignored);
  if (descriptor >= 0) ::close(descriptor);
  co_return false;
}

}  // namespace relay
