// The frame codec of the handshake: a 4-byte big-endian length (1 to 4096)
// followed by that many payload bytes. A lone keep-alive byte may stand where
// a header would begin; the reader drops it there.
//
// The reader never consumes a byte beyond the frame it returns (it may peek
// at them): whatever the peer sent behind its last frame belongs to the
// relayed stream.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "relay/conn.hpp"
#include "runtime/asio.hpp"

namespace relay {

inline constexpr std::size_t maxFramePayload = 4096;
inline constexpr unsigned char keepAliveByte = 0x01;

// Errors of an exact read that met the end of the stream: before its first
// byte, or part-way.
Error eofError();
Error unexpectedEofError();
// True for a stream that ended cleanly between reads (eofError(), or the end
// of file itself), told by its code alone so that no rewording of a message
// changes it; never for an error wrapped in another.
bool isCleanEof(const Error& error);

Error invalidLengthError(std::uint32_t length);
Error frameTooLargeError(std::size_t length);

// The header and the payload, which must fit in a frame.
std::string encodeFrame(std::string_view payload);

// How many of bytes, from the first, are keep-alive bytes.
std::size_t keepAliveRun(std::span<const unsigned char> bytes);

// One frame read from bytes it is handed, with no socket: the caller reads
// into space() and reports how many bytes came. space() is never longer than
// the rest of the frame, so nothing behind the frame is ever asked for.
// Keep-alive bytes received where the header would begin are dropped.
class FrameReader {
 public:
  enum class Progress { partial, complete, invalidLength };

  std::span<unsigned char> space();
  Progress received(std::size_t bytes);
  // Nothing of the frame has come yet, so keep-alive bytes may.
  bool atFrameStart() const { return headerBytes_ == 0; }

  // After complete: the frame's payload.
  const std::string& payload() const { return payload_; }
  std::string takePayload() { return std::move(payload_); }
  // After invalidLength: the error naming the length.
  Error lengthError() const { return invalidLengthError(length_); }
  // The error of a stream that ends here, as the exact reads of a frame
  // tell it (the first header byte, the other three, the payload): "EOF"
  // where the read got none of its bytes, "unexpected EOF" where it was cut.
  Error endOfStream() const;
  // Starts over on the next frame.
  void restart();

 private:
  Progress receivedHeader(std::size_t bytes);

  std::array<unsigned char, 4> header_{};
  std::size_t headerBytes_ = 0;
  std::uint32_t length_ = 0;
  std::string payload_;
  std::size_t payloadBytes_ = 0;
};

// Reads exactly buffer.size() bytes from a stream with
//   awaitable<IoResult> readSome(asio::mutable_buffer)
template <typename Stream>
awaitable<Error> readExactly(Stream& stream, asio::mutable_buffer buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const auto [bytes, error] = co_await stream.readSome(buffer + got);
    got += bytes;
    if (error == asio::error::eof) co_return got == 0 ? eofError() : unexpectedEofError();
    if (error) co_return Error::fromCode(error);
  }
  co_return Error{};
}

// Drops the keep-alive bytes where a header begins, a run at a time: the
// stream's buffered bytes are peeked at and only their leading 0x01 bytes
// are taken, so a peer that streams keep-alives costs one read per run, not
// per byte, and nothing behind them is consumed. The stream also offers
//   awaitable<IoResult> peekSome(asio::mutable_buffer)
// which waits for a byte like readSome but leaves what it copies unread.
template <typename Stream>
awaitable<Error> dropKeepAlives(Stream& stream) {
  std::array<unsigned char, 512> peeked;
  for (;;) {
    const auto [bytes, error] = co_await stream.peekSome(asio::buffer(peeked));
    if (error == asio::error::eof) co_return eofError();
    if (error) co_return Error::fromCode(error);
    const std::size_t run = keepAliveRun({peeked.data(), bytes});
    if (run == 0) co_return Error{};
    if (auto readError = co_await readExactly(stream, asio::buffer(peeked.data(), run))) {
      co_return readError;
    }
  }
}

template <typename Stream>
awaitable<std::pair<std::string, Error>> readFrame(Stream& stream) {
  if (auto error = co_await dropKeepAlives(stream)) co_return std::pair{std::string{}, error};
  FrameReader reader;
  for (;;) {
    const auto space = reader.space();
    const auto [bytes, error] = co_await stream.readSome(asio::buffer(space.data(), space.size()));
    if (error == asio::error::eof) co_return std::pair{std::string{}, reader.endOfStream()};
    if (error) co_return std::pair{std::string{}, Error::fromCode(error)};
    switch (reader.received(bytes)) {
      case FrameReader::Progress::partial:
        break;
      case FrameReader::Progress::complete:
        co_return std::pair{reader.takePayload(), Error{}};
      case FrameReader::Progress::invalidLength:
        co_return std::pair{std::string{}, reader.lengthError()};
    }
  }
}

// The frame goes out in one write: one segment on the wire, and no partial
// frame for the peer to wait on.
template <typename Stream>
awaitable<Error> writeFrame(Stream& stream, std::string_view payload) {
  if (payload.size() > maxFramePayload) co_return frameTooLargeError(payload.size());
  const std::string frame = encodeFrame(payload);
  auto [bytes, error] = co_await stream.writeAll(asio::buffer(frame));
  co_return Error::fromCode(error);
}

}  // namespace relay
