// The frame codec of the handshake: a 4-byte big-endian length (1 to 4096)
// followed by that many payload bytes. A lone keep-alive byte may stand where
// a header would begin; the reader drops it there.
//
// The reader never asks for a byte beyond the frame it returns: whatever the
// peer sent behind its last frame belongs to the relayed stream.
#pragma once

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

template <typename Stream>
awaitable<std::pair<std::string, Error>> readFrame(Stream& stream) {
  std::array<unsigned char, 4> header{};
  do {
    if (auto error = co_await readExactly(stream, asio::buffer(header.data(), 1))) {
      co_return std::pair{std::string{}, error};
    }
  } while (header[0] == keepAliveByte);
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
