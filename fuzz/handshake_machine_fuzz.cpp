// The handshake state machine over arbitrary client bytes handed over in
// arbitrary pieces, with no socket: fast enough to try millions of inputs.
//
// Input layout:
//   byte 0      bit 0: a password ("pw") is set; bits 1-3: the number of
//               the write that fails (7: none)
//   byte 1      largest piece one read hands over (0 stands for 256)
//   the rest    the bytes the client sent; the stream ends behind them
//
// The outcome is checked against a plain reference decoder: the same frames,
// the same replies and log lines, the same end, and never a byte read past
// the last frame the handshake needed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "relay/handshake.hpp"

namespace {

using namespace relay;
using Step = Handshake::Step;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "handshake_machine_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// One frame as the reference reads it from `data` at `pos`.
struct RefFrame {
  std::string payload;
  std::string error;    // empty: a frame
  std::size_t end = 0;  // the read position afterwards
};

RefFrame referenceRead(std::string_view data, std::size_t pos) {
  while (pos < data.size() && data[pos] == '\x01') ++pos;
  const std::size_t rest = data.size() - pos;
  if (rest < 4) return {"", rest <= 1 ? "EOF" : "unexpected EOF", data.size()};
  const auto byte = [&](std::size_t i) {
    return std::uint32_t(static_cast<unsigned char>(data[pos + i]));
  };
  const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  pos += 4;
  if (length == 0 || length > 4096) {
    return {"", "invalid frame length: " + std::to_string(length), pos};
  }
  if (data.size() - pos < length) {
    return {"", data.size() == pos ? "EOF" : "unexpected EOF", data.size()};
  }
  return {std::string(data.substr(pos, length)), "", pos + length};
}

std::string framed(std::string_view payload) {
  const auto n = payload.size();
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + std::string(payload);
}

struct Outcome {
  Step end = Step::close;
  std::string name;
  std::string written;
  std::string logs;
  std::size_t consumed = 0;
};

// What the handshake must do, from the reference decoder.
Outcome expected(std::string_view data, const std::string& password, int failingWrite) {
  Outcome o;
  int writes = 0;
  const auto write = [&](std::string_view payload) {
    o.written += framed(payload);
    return writes++ != failingWrite;
  };
  const auto request = referenceRead(data, 0);
  o.consumed = request.end;
  if (!request.error.empty()) {
    if (request.error != "EOF") o.logs += "read room frame: " + request.error + "\n";
    return o;
  }
  const std::string_view message = request.payload;
  if (message.starts_with("assign:"))
    return {Step::assign, std::string(message.substr(7)), "", "", o.consumed};
  if (!message.starts_with("room:")) {
    o.logs += "invalid message: " + log::excerpt(message) + "\n";
    write("error:invalid message");
    return o;
  }
  if (message.size() == 5) {
    write("error:empty room name");
    return o;
  }
  if (!password.empty()) {
    if (!write("auth-required")) {
      o.logs += "write auth-required: broken pipe\n";
      return o;
    }
    const auto auth = referenceRead(data, o.consumed);
    o.consumed = auth.end;
    if (!auth.error.empty()) {
      o.logs += "read auth: " + auth.error + "\n";
      return o;
    }
    if (auth.payload != "auth:" + password) {
      write("error:auth failed");
      return o;
    }
  }
  if (!write("ok")) {
    o.logs += "write ok: broken pipe\n";
    return o;
  }
  o.end = Step::room;
  o.name = std::string(message.substr(5));
  return o;
}

Outcome actual(std::string_view data, const std::string& password, int failingWrite,
               std::size_t piece) {
  Handshake handshake(password);
  Outcome o;
  int writes = 0;
  auto action = handshake.start();
  for (std::size_t steps = 0;; ++steps) {
    if (steps > 2 * data.size() + 16) fail("no end after", std::to_string(steps) + " steps");
    if (!action.log.empty()) o.logs += action.log + "\n";
    if (action.step == Step::read) {
      if (o.consumed == data.size()) {
        action = handshake.endOfStream();
        continue;
      }
      const auto space = handshake.space();
      if (space.empty()) fail("read into no space");
      const auto n = std::min({space.size(), piece, data.size() - o.consumed});
      std::memcpy(space.data(), data.data() + o.consumed, n);
      o.consumed += n;
      action = handshake.received(n);
    } else if (action.step == Step::write) {
      o.written += handshake.frame();
      action = handshake.wrote(writes++ == failingWrite ? Error("broken pipe") : Error{});
    } else if (action.step == Step::admit) {
      action = handshake.admitted();
    } else if (action.step == Step::verify) {
      action = handshake.verified();  // no lock-out: the reference knows none
    } else {
      o.end = action.step;
      o.name = handshake.name();
      return o;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const std::string password = (bytes[0] & 1) != 0 ? "pw" : "";
  const int failingWrite = (bytes[0] >> 1 & 7) == 7 ? -1 : bytes[0] >> 1 & 7;
  const std::size_t piece = bytes[1] == 0 ? 256 : bytes[1];
  const std::string_view data(reinterpret_cast<const char*>(bytes + 2), size - 2);

  const auto want = expected(data, password, failingWrite);
  const auto got = actual(data, password, failingWrite, piece);
  if (got.end != want.end) fail("wrong end");
  if (got.end != Step::close && got.name != want.name) fail("wrong name", got.name);
  if (got.written != want.written) fail("wrong replies", got.written);
  if (got.logs != want.logs) fail("wrong log", got.logs + " instead of " + want.logs);
  // A failed frame may be cut anywhere; one that ended the handshake well
  // must leave everything behind it unread.
  if (got.consumed > want.consumed) fail("read past the frame");
  if (got.end != Step::close && got.consumed != want.consumed) fail("frame not read whole");
  return 0;
}
