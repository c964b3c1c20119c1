/*
 * Encodes and decodes length-prefixed frames without touching a socket. FrameReader alternates
 * between space(), which says where the next bytes go, and received(), which advances first
 * through the header and then through the payload. The error helpers keep a clean end of stream
 * distinct from one that cuts a frame.
 */
#include "relay/frame.hpp"

#include <fmt/format.h>

#include <cstring>

#include "policy/password_file.hpp"
#include "protocol/protocol.hpp"

namespace relay {

// The longest password a client may present fills one frame with its request word.
static_assert(maxPasswordBytes + protocol::authRequest.size() == maxFramePayload);

namespace {

// Each byte is widened to unsigned 32 bits before its shift, so a high first byte cannot reach a
// sign bit. Bytes 00 00 01 02 give 258.
std::uint32_t decodeFrameHeader(const std::array<unsigned char, 4>& header) {
  return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
         std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
}

}  // namespace

Error eofError() { return Error("EOF", asio::error::eof); }

// A stream cut part-way through a frame carries no code: only a clean end
// answers to the end-of-file code.
Error unexpectedEofError() { return Error("unexpected EOF"); }

bool isCleanEof(const Error& error) {
  return error.cause() == nullptr && error.code() == asio::error::eof;
}

Error invalidLengthError(std::uint32_t length) {
  return Error(fmt::format("invalid frame length: {}", length));
}

Error frameTooLargeError(std::size_t length) {
  return Error(fmt::format("frame too large: {} > {}", length, maxFramePayload));
}

// Each cast keeps the low eight bits: a length of 258 becomes 00 00 01 02. The size is not checked
// here; writeFrame() does that first.
std::string encodeFrame(std::string_view payload) {
  const std::size_t length = payload.size();
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  frame.append(payload);
  return frame;
}

std::size_t keepAliveRun(std::span<const unsigned char> bytes) {
  const auto end = std::find_if(bytes.begin(), bytes.end(),
                                [](unsigned char byte) { return byte != keepAliveByte; });
  return static_cast<std::size_t>(end - bytes.begin());
}

// Empty once the frame is complete, so restart() must come before the next read.
std::span<unsigned char> FrameReader::space() {
  if (headerBytes_ < header_.size()) {
    return {header_.data() + headerBytes_, header_.size() - headerBytes_};
  }
  auto* payload = reinterpret_cast<unsigned char*>(payload_.data());
  return {payload + payloadBytes_, payload_.size() - payloadBytes_};
}

FrameReader::Progress FrameReader::received(std::size_t bytes) {
  if (headerBytes_ < header_.size()) return receivedHeader(bytes);
  payloadBytes_ += bytes;
  return payloadBytes_ < payload_.size() ? Progress::partial : Progress::complete;
}

// Keep-alive bytes where the header would begin are dropped: the bytes
// behind them move up into their place.
FrameReader::Progress FrameReader::receivedHeader(std::size_t bytes) {
  unsigned char* const got = header_.data() + headerBytes_;
  // A valid header never starts with 0x01, which would mean a length of at least 16777216.
  // Receiving 01 01 00 00 drops two bytes and keeps two; a later 0x01, as in 00 00 01 00 (256),
  // stays.
  const std::size_t dropped = atFrameStart() ? keepAliveRun({got, bytes}) : 0;
  // The ranges may overlap, which memcpy does not allow.
  std::memmove(got, got + dropped, bytes - dropped);
  headerBytes_ += bytes - dropped;
  if (headerBytes_ < header_.size()) return Progress::partial;
  length_ = decodeFrameHeader(header_);
  // Checked before the payload is allocated, so a peer's header can claim 4096 bytes at most.
  // length_ stays set for lengthError().
  if (length_ == 0 || length_ > maxFramePayload) return Progress::invalidLength;
  payload_.assign(length_, '\0');
  payloadBytes_ = 0;
  return Progress::partial;
}

Error FrameReader::endOfStream() const {
  // One header byte followed by the end is still "EOF", two are a cut; a whole header with no
  // payload byte is "EOF" again.
  const bool cut = headerBytes_ < header_.size() ? headerBytes_ > 1 : payloadBytes_ > 0;
  return cut ? unexpectedEofError() : eofError();
}

// header_ keeps its old bytes, which are overwritten before headerBytes_ lets them be decoded.
void FrameReader::restart() {
  headerBytes_ = 0;
  length_ = 0;
  payload_.clear();
  payloadBytes_ = 0;
}

}  // namespace relay
