// The forwarding direction machine driven by arbitrary answers from its
// gate, its reads, writes, waits and sleeps, with freezes and thaws between
// them, and no socket: fast enough to try millions of inputs.
//
// Input layout: byte 0 picks an adopted chunk (bit 0: one is pending, bit 1:
// in a pipe); then each step takes one byte that picks the answer to what
// the machine asked. Once the input runs out, every answer leads to the end
// (reads find the end of the stream), which must come within a few steps.
//
// Checked at every step: a read never asks for more than the gate allowed
// nor more than its path holds; a write never asks for more than was read
// and not yet written; what each chunk counts adds up to what was read; the
// machine's count is what was written; an ended machine does nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay/direction.hpp"

namespace {

using namespace relay;
using namespace std::chrono_literals;
using Step = Direction::Step;
using Io = Direction::Io;
using Wait = Direction::Wait;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "direction_machine_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

void check(bool holds, const char* what, std::uint64_t a = 0, std::uint64_t b = 0) {
  if (!holds) fail(what, std::to_string(a) + " " + std::to_string(b));
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool over() const { return at_ == size_; }
  std::uint8_t next() { return over() ? 0 : data_[at_++]; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A share of most, from one byte: at least 1.
std::size_t part(std::uint8_t byte, std::size_t most) {
  if (byte >= 0xf0 || most <= 1) return most;
  return 1 + (most - 1) * byte / 0xf0;
}

// What the fuzzer knows the machine must have done.
struct Ledger {
  std::size_t allowed = 0;     // by the last permit
  std::size_t chunk = 0;       // read, of the chunk under way
  std::size_t written = 0;     // of it
  std::size_t lastChunk = 0;   // the chunk over last
  std::int64_t forwarded = 0;  // by every chunk over
  bool splicing = false;
  int chunksThisTurn = 0;
  Direction::Clock::time_point readAt{};         // of the last read
  Direction::Clock::time_point writeDeadline{};  // of the chunk under way
};

Direction::Action answer(Direction& direction, const Direction::Action& action, Input& input,
                         Ledger& ledger, Direction::Clock::time_point& now,
                         const Timings& timings) {
  const bool out = input.over();  // from here on, answers lead to the end
  const std::uint8_t byte = input.next();
  const std::uint8_t pick = byte & 7;
  const auto amount = static_cast<std::uint8_t>(byte & 0xf8);
  now += std::chrono::milliseconds(byte);
  switch (action.step) {
    case Step::ask:
      check(action.bytes == Direction::largestChunk, "asks the gate for", action.bytes);
      if (out || pick < 5) {
        ledger.allowed = part(amount, action.bytes);
        return direction.permitted(ReadPermit::allow(ledger.allowed));
      }
      if (pick < 7) return direction.permitted(ReadPermit::sleep(now + 10ms));
      return direction.permitted(ReadPermit::end(BudgetScope::total));
    case Step::read: {
      check(action.bytes > 0 && action.bytes <= ledger.allowed, "reads more than allowed",
            action.bytes, ledger.allowed);
      const std::size_t holds = ledger.splicing ? Direction::largestChunk : copyBufferBytes;
      check(action.bytes <= holds, "reads more than its path holds", action.bytes, holds);
      check(ledger.written == ledger.chunk, "reads with a chunk unwritten");
      ledger.readAt = now;
      if (out || pick == 7) return direction.read(Io::endOfStream(), now);
      if (pick == 6) return direction.read(Io::failed(), now);
      if (pick == 5) return direction.read(Io::wouldBlock(), now);
      ledger.chunk = pick == 4 ? action.bytes : part(amount, action.bytes);
      ledger.written = 0;
      ledger.writeDeadline = now + timings.forwardWrite;
      return direction.read(Io::moved(ledger.chunk), now);
    }
    case Step::write: {
      check(action.bytes == ledger.chunk - ledger.written && action.bytes > 0,
            "writes other than the rest", action.bytes, ledger.chunk - ledger.written);
      check(direction.written() == ledger.written, "writes from the wrong offset");
      if (out || pick < 4) {
        const std::size_t moved = pick == 0 && !out ? part(amount, action.bytes) : action.bytes;
        ledger.written += moved;
        return direction.wrote(Io::moved(moved));
      }
      if (pick < 7) return direction.wrote(Io::wouldBlock());
      return direction.wrote(Io::failed());
    }
    case Step::openPipe:
      check(!ledger.splicing && ledger.lastChunk == copyBufferBytes, "opens a pipe after",
            ledger.lastChunk);
      ledger.splicing = (byte & 1) != 0;
      return direction.pipeOpened(ledger.splicing);
    case Step::awaitRead:
    case Step::awaitWrite: {
      const auto deadline = action.step == Step::awaitWrite ? ledger.writeDeadline
                                                            : ledger.readAt + timings.forwardRead;
      check(action.until == deadline, "waits under the wrong deadline");
      check((action.step == Step::awaitWrite) == (ledger.written < ledger.chunk),
            "waits for the wrong side");
      ledger.chunksThisTurn = 0;
      if (out) return direction.waited(Wait::failed);
      const Wait waits[] = {Wait::ready,    Wait::ready, Wait::ready,  Wait::timedOut,
                            Wait::timedOut, Wait::idle,  Wait::failed, Wait::ready};
      return direction.waited(waits[pick]);
    }
    case Step::sleep:
      check(direction.sleeping(), "sleeps without saying so");
      ledger.chunksThisTurn = 0;
      return direction.woke(out || pick == 7);
    case Step::yield:
      check(ledger.chunksThisTurn == Direction::chunksPerTurn, "yields after",
            static_cast<std::uint64_t>(ledger.chunksThisTurn));
      ledger.chunksThisTurn = 0;
      return direction.resume();
    case Step::end:
    case Step::none:
      break;
  }
  fail("answers an end");
}

// Each chunk over must add up: forwarded is what was written, the rest
// unwritten; a chunk written in full may change the path.
void settle(const Direction::Action& action, Ledger& ledger) {
  if (action.chunkOver) {
    check(action.forwarded == ledger.written, "counts other than written", action.forwarded,
          ledger.written);
    check(action.forwarded + action.unwritten == ledger.chunk, "a chunk does not add up");
    ledger.forwarded += static_cast<std::int64_t>(action.forwarded);
    if (action.unwritten == 0 && action.step != Step::end) ++ledger.chunksThisTurn;
    ledger.lastChunk = ledger.chunk;
    ledger.chunk = ledger.written = 0;
  }
  if (action.closePipe) {
    check(ledger.splicing, "closes a pipe it does not use");
    ledger.splicing = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  Input input(bytes + 1, size - 1);
  const Timings timings;
  Direction direction(timings);
  Ledger ledger;
  auto now = Direction::Clock::time_point{} + 1h;
  if ((bytes[0] & 1) != 0) {
    ledger.splicing = (bytes[0] & 2) != 0;
    ledger.chunk = ledger.splicing ? 1 + (bytes[0] >> 2) * 1000 : 1 + (bytes[0] >> 2) * 100;
    direction.adopt(7, ledger.chunk,
                    ledger.splicing ? Direction::Path::splice : Direction::Path::copy, now);
    ledger.forwarded = 7;
    ledger.writeDeadline = now + timings.forwardWrite;
  }
  auto action = direction.resume();
  for (std::size_t steps = 0;; ++steps) {
    check(steps <= 2 * input.size() + 64, "no end after", steps);
    settle(action, ledger);
    check(direction.count() == ledger.forwarded, "count differs from what was written",
          static_cast<std::uint64_t>(direction.count()),
          static_cast<std::uint64_t>(ledger.forwarded));
    if (action.step == Step::end) break;
    check(action.step != Step::none, "stops without an end");
    // A live upgrade may freeze the direction between any two events.
    if (!input.over() && (bytes[0] & 0x80) != 0 && action.step != Step::ask &&
        action.step != Step::read && action.step != Step::openPipe && input.next() == 0) {
      const auto carried = direction.freeze();
      check(carried.count == ledger.forwarded + static_cast<std::int64_t>(carried.offset),
            "carries a count that does not add up");
      check(carried.pending == ledger.chunk - ledger.written, "carries other than the rest");
      check(!direction.sleeping(), "sleeps through a freeze");
      ledger.chunksThisTurn = 0;
      action = direction.resume();
      continue;
    }
    action = answer(direction, action, input, ledger, now, timings);
  }
  check(direction.ended(), "ends without saying so");
  check(direction.resume().step == Step::none, "goes on after its end");
  return 0;
}
