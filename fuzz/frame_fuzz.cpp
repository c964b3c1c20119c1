// readFrame over arbitrary byte streams delivered in arbitrary pieces.
//
// Input layout:
//   byte 0        bits 0-3: how many chunk sizes follow (0 to 15);
//                 bit 4: the stream ends in a reset instead of end of stream
//   next n bytes  chunk sizes, used in turn: each read returns at most that
//                 many bytes (0 stands for 256)
//   the rest      the bytes the peer sent
//
// Frames are read until the first failure. Every frame and every failure is
// checked against a plain reference decoder, and so is the read position
// after each frame: the reader must never take a byte beyond its frame. Each
// frame read is also written back with writeFrame and must come out as the
// bytes it was read from (minus keep-alive bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "relay/frame.hpp"

namespace {

using namespace relay;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "frame_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// A stream that hands out its bytes in the chunk sizes it was given.
class ChunkedStream {
 public:
  ChunkedStream(std::string_view data, std::vector<std::size_t> chunks, bool endsInReset)
      : data_(data), chunks_(std::move(chunks)), endsInReset_(endsInReset) {}

  awaitable<IoResult> readSome(asio::mutable_buffer buffer) {
    const auto result = copyOut(buffer);
    position_ += result.bytes;
    if (result.bytes > 0 && !chunks_.empty()) ++nextChunk_;
    co_return result;
  }

  // What the next read would give, left unread.
  awaitable<IoResult> peekSome(asio::mutable_buffer buffer) { co_return copyOut(buffer); }

  std::size_t position() const { return position_; }

 private:
  IoResult copyOut(asio::mutable_buffer buffer) const {
    if (buffer.size() == 0) fail("read of an empty buffer");
    if (position_ == data_.size()) {
      return {0, endsInReset_ ? error_code(asio::error::connection_reset)
                              : error_code(asio::error::eof)};
    }
    std::size_t size = std::min(buffer.size(), data_.size() - position_);
    if (!chunks_.empty()) size = std::min(size, chunks_[nextChunk_ % chunks_.size()]);
    std::memcpy(buffer.data(), data_.data() + position_, size);
    return {size, {}};
  }

  std::string_view data_;
  std::vector<std::size_t> chunks_;
  bool endsInReset_;
  std::size_t position_ = 0;
  std::size_t nextChunk_ = 0;
};

// Collects what writeFrame writes, one call at a time.
class RecordingStream {
 public:
  awaitable<IoResult> writeAll(asio::const_buffer buffer) {
    writes_.emplace_back(static_cast<const char*>(buffer.data()), buffer.size());
    co_return IoResult{buffer.size(), {}};
  }
  const std::vector<std::string>& writes() const { return writes_; }

 private:
  std::vector<std::string> writes_;
};

struct Expected {
  std::string payload;
  std::string error;    // empty: a frame
  std::size_t end = 0;  // stream position after the frame
};

// The reference decoder: one frame starting at position.
Expected decodeOne(std::string_view data, std::size_t position, bool endsInReset) {
  const std::string endError = endsInReset ? "reset" : "EOF";
  const std::string cutError = endsInReset ? "reset" : "unexpected EOF";
  while (position < data.size() && static_cast<unsigned char>(data[position]) == 0x01) ++position;
  if (position == data.size()) return {"", endError, position};
  const std::size_t left = data.size() - position;
  if (left < 4) return {"", left == 1 ? endError : cutError, data.size()};
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    length = length << 8 | static_cast<unsigned char>(data[position + i]);
  }
  position += 4;
  if (length == 0 || length > 4096) {
    return {"", "invalid frame length: " + std::to_string(length), position};
  }
  if (position == data.size()) return {"", endError, position};
  if (data.size() - position < length) return {"", cutError, data.size()};
  return {std::string(data.substr(position, length)), "", position + length};
}

awaitable<void> check(std::string_view data, std::vector<std::size_t> chunks, bool endsInReset) {
  ChunkedStream stream(data, std::move(chunks), endsInReset);
  std::size_t position = 0;
  for (;;) {
    const Expected expected = decodeOne(data, position, endsInReset);
    auto [payload, error] = co_await readFrame(stream);
    if (expected.error.empty()) {
      if (error) fail("unexpected failure:", error.message());
      if (payload != expected.payload) fail("payload differs");
      if (stream.position() != expected.end) fail("read beyond the frame");

      RecordingStream out;
      if (auto writeError = co_await writeFrame(out, payload))
        fail("writeFrame:", writeError.message());
      // One write holding the frame exactly as it was read.
      const std::string_view original = data.substr(expected.end - payload.size() - 4);
      if (out.writes().size() != 1 || out.writes()[0] != original.substr(0, 4 + payload.size())) {
        fail("writeFrame wrote another frame");
      }
      position = expected.end;
      continue;
    }
    if (!error) fail("frame returned where the reference fails with", expected.error);
    if (!payload.empty()) fail("payload returned with an error");
    const std::string text =
        error.code() == asio::error::connection_reset ? "reset" : error.message();
    if (text != expected.error) fail("error text:", text + " expected " + expected.error);
    if (expected.error.starts_with("invalid") && stream.position() != expected.end) {
      fail("payload read after an invalid length");
    }
    co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunkCount = bytes[0] & 0x0f;
  const bool endsInReset = (bytes[0] & 0x10) != 0;
  if (size < 1 + chunkCount) return 0;
  std::vector<std::size_t> chunks;
  for (std::size_t i = 0; i < chunkCount; ++i) {
    chunks.push_back(bytes[1 + i] == 0 ? 256 : bytes[1 + i]);
  }
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1 + chunkCount,
                              size - 1 - chunkCount);

  static asio::io_context io(1);
  io.restart();
  bool finished = false;
  asio::co_spawn(io, check(data, std::move(chunks), endsInReset), [&](std::exception_ptr error) {
    if (error) fail("exception escaped");
    finished = true;
  });
  io.run();
  if (!finished) fail("readFrame did not finish");
  return 0;
}
