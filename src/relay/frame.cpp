#include "relay/frame.hpp"

#include <fmt/format.h>

namespace relay {

namespace {
constexpr std::string_view cleanEofText = "EOF";
}  // namespace

Error eofError() { return Error(std::string(cleanEofText), asio::error::eof); }

bool isCleanEof(const Error& error) {
  return error.code() == asio::error::eof && error.message() == cleanEofText;
}

Error unexpectedEofError() { return Error("unexpected EOF", asio::error::eof); }

std::array<unsigned char, 4> encodeFrameHeader(std::size_t length) {
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

std::uint32_t decodeFrameHeader(const std::array<unsigned char, 4>& header) {
  return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
         std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
}

Error invalidLengthError(std::uint32_t length) {
  return Error(fmt::format("invalid frame length: {}", length));
}

Error frameTooLargeError(std::size_t length) {
  return Error(fmt::format("frame too large: {} > {}", length, maxFramePayload));
}

}  // namespace relay
