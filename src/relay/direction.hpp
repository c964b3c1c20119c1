// One direction of a pair (one client's bytes on their way to the other) as
// a state machine with no socket, no buffer and no clock: it is told what
// each read, write and wait did, what the read gate allows and what time it
// is, and answers with the next thing to do. The pair only carries actions
// out, so every rule of forwarding is testable without a network.
//
// A direction moves bytes in one of two ways and switches by what it sees:
// - copy: a read into a copy buffer, a write from it. Small, interactive
//   traffic takes this path: it costs the fewest cycles per message.
// - splice: once a read fills a whole copy buffer, bulk data is flowing and
//   the direction moves it through a kernel pipe, without copying it through
//   user space. A small chunk switches back (and the pipe, empty then, goes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "policy/budget.hpp"
#include "policy/read_gate.hpp"
#include "relay/forwarding_buffers.hpp"
#include "runtime/timings.hpp"

namespace relay {

class Direction {
 public:
  using Clock = std::chrono::steady_clock;

  // The most one read may take (a copy takes at most a copy buffer).
  static constexpr std::size_t largestChunk = 4 * 1024 * 1024;
  // Chunks moved in a row before the loop serves others.
  static constexpr int chunksPerTurn = 16;

  enum class Path : std::uint8_t { copy, splice };

  enum class Step : std::uint8_t {
    ask,         // ask the read gate for at most bytes, then permitted()
    read,        // read at most bytes by path(), then read()
    write,       // write the chunk's next bytes from offset written(), then wrote()
    openPipe,    // bulk data: open the kernel pipe, then pipeOpened()
    awaitRead,   // wait for the source to be readable, by until; then waited()
    awaitWrite,  // wait for the destination to be writable, by until; then waited()
    sleep,       // the gate said so: sleep until until, then woke()
    yield,       // let the loop serve others first, then resume()
    end,         // the direction is over, for ending
    none,        // it had ended already: nothing to do
  };

  // Why a direction ended: how the pair's end counts and which line, if any,
  // it logs.
  enum class Ending : std::uint8_t {
    peerClosed,     // the source ended its stream
    readFailed,     // a read or the wait for one failed
    writeFailed,    // a write or the wait for one failed
    writeTimedOut,  // a chunk was not written by its deadline
    idle,           // the whole pair was idle for its limit
    budgetSpent,    // the gate's transfer budget is spent (spent says which)
    sleepCut,       // the pair closed while the direction slept
  };

  // What a read or write system call did.
  struct Io {
    enum class Kind : std::uint8_t { moved, wouldBlock, endOfStream, failed };
    Kind kind = Kind::moved;
    std::size_t bytes = 0;  // moved: how many, at least one
    static Io moved(std::size_t n) { return {Kind::moved, n}; }
    static Io wouldBlock() { return {Kind::wouldBlock, 0}; }
    static Io endOfStream() { return {Kind::endOfStream, 0}; }
    static Io failed() { return {Kind::failed, 0}; }
  };

  // How a wait for readiness ended. idle: it timed out, and the pair has
  // been idle for its limit with no direction asleep for its rate.
  enum class Wait : std::uint8_t { ready, timedOut, idle, failed };

  struct Action {
    Step step = Step::none;
    std::size_t bytes = 0;  // ask, read and write
    Clock::time_point until{};
    Ending ending = Ending::peerClosed;
    BudgetScope spent = BudgetScope::total;
    // Back to copying: close the pipe (empty now) first.
    bool closePipe = false;
    // A chunk is over, written in full or not, before this step: count
    // forwarded bytes, give the copy buffer back and tell the gate how many
    // were read and never written.
    bool chunkOver = false;
    std::size_t forwarded = 0;
    std::size_t unwritten = 0;
  };

  // A chunk under way as a live upgrade carries it: count includes the
  // part written; pending bytes from offset are still to be written.
  struct Carried {
    std::int64_t count = 0;
    std::size_t offset = 0;
    std::size_t pending = 0;
  };

  explicit Direction(const Timings& timings) : timings_(timings) {}

  // A pair handed over by another process: its count, and the chunk it had
  // read and not yet written, which goes out first.
  void adopt(std::int64_t count, std::size_t pending, Path path, Clock::time_point now);

  // Starts, or goes on after a yield or a thaw.
  Action resume();
  Action permitted(const ReadPermit& permit);
  Action read(Io result, Clock::time_point now);
  Action wrote(Io result);
  Action pipeOpened(bool opened);
  Action waited(Wait result);
  // cut: the sleep ended because the pair is closing.
  Action woke(bool cut);
  // Stops where it is: the waits pending are void; resume() goes on.
  Carried freeze();
  // Another process took the pair over: nothing more to do.
  void abandon() { state_ = State::ended; }

  Path path() const { return path_; }
  std::size_t written() const { return written_; }
  std::int64_t count() const { return count_; }
  bool awaitingRead() const { return state_ == State::awaitingRead; }
  bool sleeping() const { return state_ == State::sleeping; }
  bool ended() const { return state_ == State::ended; }

 private:
  enum class State : std::uint8_t {
    asking,
    sleeping,
    reading,
    awaitingRead,
    writing,
    awaitingWrite,
    yielding,
    ended
  };

  Action next();
  Action write();
  Action chunkOver();
  Action afterChunk(Action action);
  Action end(Ending ending, Action action);
  bool holdsChunk() const { return state_ == State::writing || state_ == State::awaitingWrite; }

  const Timings& timings_;
  std::int64_t count_ = 0;   // bytes forwarded so far
  std::size_t chunk_ = 0;    // bytes read, to be written
  std::size_t written_ = 0;  // of chunk_
  Clock::time_point writeDeadline_{};
  State state_ = State::asking;
  Path path_ = Path::copy;
  std::uint8_t turns_ = 0;  // chunks moved since the loop last served others
};

}  // namespace relay
