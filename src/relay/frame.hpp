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
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "relay/asio.hpp"
#include "relay/conn.hpp"

namespace relay {

inline constexpr std::size_t maxFramePayload = 4096;
inline constexpr unsigned char keepAliveByte = 0x01;

// Errors of an exact read that met the end of the stream: before its first
// byte, or part-way.
Error eofError();
Error unexpectedEofError();
// True for eofError()'s error: the stream ended cleanly between reads.
bool isCleanEof(const Error& error);

std::array<unsigned char, 4> encodeFrameHeader(std::size_t length);
std::uint32_t decodeFrameHeader(const std::array<unsigned char, 4>& header);
Error invalidLengthError(std::uint32_t length);
Error frameTooLargeError(std::size_t length);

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
    const auto end = peeked.begin() + static_cast<std::ptrdiff_t>(bytes);
    const auto run = std::find_if(peeked.begin(), end, [](unsigned char byte) {
      return byte != keepAliveByte;
    }) - peeked.begin();
    if (run == 0) co_return Error{};
    if (auto readError = co_await readExactly(
            stream, asio::buffer(peeked.data(), static_cast<std::size_t>(run)))) {
      co_return readError;
    }
  }
}

template <typename Stream>
awaitable<std::pair<std::string, Error>> readFrame(Stream& stream) {
  std::array<unsigned char, 4> header{};
  if (auto error = co_await dropKeepAlives(stream)) co_return std::pair{std::string{}, error};
  if (auto error = co_await readExactly(stream, asio::buffer(header.data(), 1))) {
    co_return std::pair{std::string{}, error};
  }
  if (auto error = co_await readExactly(stream, asio::buffer(header.data() + 1, 3))) {
    co_return std::pair{std::string{}, error};
  }
  const std::uint32_t length = decodeFrameHeader(header);
  if (length == 0 || length > maxFramePayload) {
    co_return std::pair{std::string{}, invalidLengthError(length)};
  }
  std::string payload(length, '\0');
  if (auto error = co_await readExactly(stream, asio::buffer(payload))) {
    co_return std::pair{std::string{}, error};
  }
  co_return std::pair{std::move(payload), Error{}};
}

// The frame goes out in one write: one segment on the wire, and no partial
// frame for the peer to wait on.
template <typename Stream>
awaitable<Error> writeFrame(Stream& stream, std::string_view payload) {
  if (payload.size() > maxFramePayload) co_return frameTooLargeError(payload.size());
  const auto header = encodeFrameHeader(payload.size());
  std::string frame(header.begin(), header.end());
  frame.append(payload);
  auto [bytes, error] = co_await stream.writeAll(asio::buffer(frame));
  co_return Error::fromCode(error);
}

}  // namespace relay
