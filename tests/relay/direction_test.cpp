// The forwarding direction machine on its own: each case is a transcript of
// what the pair tells it and what it must answer, with time as plain values.
#include "relay/direction.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace relay::test {
namespace {

using namespace std::chrono_literals;
using Step = Direction::Step;
using Ending = Direction::Ending;
using Io = Direction::Io;
using Wait = Direction::Wait;
using Clock = Direction::Clock;

// An hour past the clock's epoch, so a deadline computed from it cannot equal a
// default-constructed time point that nobody set.
constexpr auto t0 = Clock::time_point{} + 1h;
// A copy read that returns exactly this many bytes is what makes the machine ask for a pipe; one
// byte more on the splice path is used below as a chunk large enough to keep splicing.
constexpr std::size_t full = copyBufferBytes;
// The size an ask is expected to carry. The same permit gives a read of this size on the splice
// path but is cut to full on the copy path, which is how the transcripts tell the two paths apart.
constexpr std::size_t largest = Direction::largestChunk;

// One thing the pair tells the machine, and what the machine must answer.
struct Exchange {
  std::string what;
  // Runs against the Direction shared by the whole transcript, so its answer depends on the
  // exchanges before it.
  std::function<Direction::Action(Direction&)> input;
  Step step;
  // Left empty, this is not checked: the test falls back to the action's own value and compares it
  // with itself. The same holds for until and ending, so set them wherever the value matters.
  std::optional<std::size_t> bytes{};
  std::optional<Clock::time_point> until{};
  std::optional<Ending> ending{};
  // When set, a chunk is over before the step: {forwarded, unwritten}.
  std::optional<std::pair<std::size_t, std::size_t>> chunk{};
  // Checked in every exchange, unlike the optional values above: the default asserts that the pipe
  // is not closed. An unset chunk likewise asserts that no chunk is over.
  bool closePipe = false;
};

Exchange resume(Step step, std::optional<std::size_t> bytes = {}) {
  return {"resume", [](Direction& d) { return d.resume(); }, step, bytes};
}
// n is what the gate grants and read is what the machine must then read. On the copy path
// allow(largest, full) shows the cut to the buffer, while allow(700, 700) shows a smaller grant
// passing unchanged.
Exchange allow(std::size_t n, std::size_t read) {
  return {"allow " + std::to_string(n),
          [n](Direction& d) { return d.permitted(ReadPermit::allow(n)); }, Step::read, read};
}
// The time matters when the read would block: the wait's deadline is counted from now, so a second
// blocked read at t0 + 5s gets a deadline 5s later than the first.
Exchange read(Io io, Clock::time_point now, Step step, std::optional<std::size_t> bytes = {}) {
  return {"read", [io, now](Direction& d) { return d.read(io, now); }, step, bytes};
}
// Takes no time, so the deadline of a blocked write has to come from earlier: from the read that
// brought the chunk, or from the adoption.
Exchange wrote(Io io, Step step, std::optional<std::size_t> bytes = {}) {
  return {"wrote", [io](Direction& d) { return d.wrote(io); }, step, bytes};
}
// The same outcome means different things by what was waited for. A timeout after a blocked read
// leads back to ask, but after a blocked write it ends the direction; ready leads to ask or to
// writing the same rest.
Exchange waited(Wait wait, Step step, std::optional<std::size_t> bytes = {}) {
  return {"waited", [wait](Direction& d) { return d.waited(wait); }, step, bytes};
}
// Takes the exchange by value and returns it changed, as the next two helpers do, so they nest
// around the input they refine.
Exchange ends(Exchange exchange, Ending ending) {
  exchange.ending = ending;
  return exchange;
}
// The two figures add up to the chunk's size: when 4 of 10 bytes went out before the write failed,
// they are 4 and 6.
Exchange withChunk(Exchange exchange, std::size_t forwarded, std::size_t unwritten) {
  exchange.chunk = {forwarded, unwritten};
  return exchange;
}
Exchange until(Exchange exchange, Clock::time_point at) {
  exchange.until = at;
  return exchange;
}

// Starts and reads a chunk of n bytes by copy at t0, written whole.
std::vector<Exchange> copyChunk(std::size_t n, Step after) {
  // Opens a transcript, since it begins with the first resume. n may be at most full, the size of
  // the read allowed here; n equal to full calls for openPipe as the step after, a shorter read
  // for ask.
  return {resume(Step::ask, largest), allow(largest, full), read(Io::moved(n), t0, Step::write, n),
          withChunk(wrote(Io::moved(n), after), n, 0)};
}

// A full copy chunk, then the pipe: the direction splices from here on.
std::vector<Exchange> toSplice() {
  auto exchanges = copyChunk(full, Step::openPipe);
  exchanges.push_back(
      {"pipe opened", [](Direction& d) { return d.pipeOpened(true); }, Step::ask, largest});
  return exchanges;
}

// Taking a by value lets it be extended and returned while b stays untouched, so the cases can
// append their own exchanges to a shared opening.
std::vector<Exchange> operator+(std::vector<Exchange> a, const std::vector<Exchange>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<Exchange> exchanges;
};

std::vector<Case> cases() {
  // Must hold the same values as the Timings the test body gives the Direction, because the
  // expected deadlines are computed from these.
  const Timings timings;
  return {
      {"short read stays on copy", copyChunk(100, Step::ask) + std::vector{allow(largest, full)}},
      {"gate allows less than a copy buffer",
       {resume(Step::ask, largest), allow(700, 700), read(Io::moved(700), t0, Step::write, 700)}},
      {"full read switches to splice", toSplice() + std::vector{allow(largest, largest)}},
      {"no pipe to be had keeps copying",
       copyChunk(full, Step::openPipe) +
           std::vector<Exchange>{
               {"no pipe", [](Direction& d) { return d.pipeOpened(false); }, Step::ask, largest},
               allow(largest, full)}},
      {"small spliced chunk goes back to copy",
       toSplice() + std::vector{allow(largest, largest), read(Io::moved(10), t0, Step::write, 10),
                                [] {
                                  // Built in a lambda because no helper sets closePipe. Ten bytes
                                  // through the pipe are too few to go on splicing, so the chunk
                                  // ends with the pipe closed and the next permit reads full, not
                                  // largest.
                                  auto e = withChunk(wrote(Io::moved(10), Step::ask), 10, 0);
                                  e.closePipe = true;
                                  return e;
                                }(),
                                allow(largest, full)}},
      {"large spliced chunk keeps splicing",
       toSplice() + std::vector{allow(largest, largest),
                                read(Io::moved(full + 1), t0, Step::write, full + 1),
                                withChunk(wrote(Io::moved(full + 1), Step::ask), full + 1, 0),
                                allow(largest, largest)}},
      {"write would block waits under the chunk's deadline",
       {resume(Step::ask), allow(largest, full), read(Io::moved(10), t0, Step::write, 10),
        wrote(Io::moved(4), Step::write, 6),
        until(wrote(Io::wouldBlock(), Step::awaitWrite), t0 + timings.forwardWrite),
        waited(Wait::ready, Step::write, 6), withChunk(wrote(Io::moved(6), Step::ask), 10, 0)}},
      {"read would block waits with a fresh deadline each time",
       {resume(Step::ask), allow(largest, full),
        until(read(Io::wouldBlock(), t0, Step::awaitRead), t0 + timings.forwardRead),
        waited(Wait::timedOut, Step::ask, largest), allow(largest, full),
        until(read(Io::wouldBlock(), t0 + 5s, Step::awaitRead), t0 + 5s + timings.forwardRead),
        waited(Wait::ready, Step::ask)}},
      {"peer end",
       {resume(Step::ask), allow(largest, full),
        ends(read(Io::endOfStream(), t0, Step::end), Ending::peerClosed)}},
      {"read fails",
       {resume(Step::ask), allow(largest, full),
        ends(read(Io::failed(), t0, Step::end), Ending::readFailed)}},
      {"read wait fails",
       {resume(Step::ask), allow(largest, full), read(Io::wouldBlock(), t0, Step::awaitRead),
        ends(waited(Wait::failed, Step::end), Ending::readFailed)}},
      {"idle pair",
       {resume(Step::ask), allow(largest, full), read(Io::wouldBlock(), t0, Step::awaitRead),
        ends(waited(Wait::idle, Step::end), Ending::idle)}},
      {"gate sleep, then read",
       {resume(Step::ask),
        until({"sleep", [](Direction& d) { return d.permitted(ReadPermit::sleep(t0 + 15ms)); },
               Step::sleep},
              t0 + 15ms),
        {"woke", [](Direction& d) { return d.woke(false); }, Step::ask, largest},
        allow(1000, 1000)}},
      {"gate sleep cut by the pair's end",
       {resume(Step::ask),
        {"sleep", [](Direction& d) { return d.permitted(ReadPermit::sleep(t0 + 1s)); },
         Step::sleep},
        ends({"cut", [](Direction& d) { return d.woke(true); }, Step::end}, Ending::sleepCut)}},
      {"gate end",
       {resume(Step::ask),
        ends({"spent",
              [](Direction& d) { return d.permitted(ReadPermit::end(BudgetScope::perSource)); },
              Step::end},
             Ending::budgetSpent)}},
      {"write fails: what went out counts",
       {resume(Step::ask), allow(largest, full), read(Io::moved(10), t0, Step::write, 10),
        wrote(Io::moved(4), Step::write, 6),
        withChunk(ends(wrote(Io::failed(), Step::end), Ending::writeFailed), 4, 6)}},
      {"write times out",
       {resume(Step::ask), allow(largest, full), read(Io::moved(10), t0, Step::write, 10),
        wrote(Io::wouldBlock(), Step::awaitWrite),
        withChunk(ends(waited(Wait::timedOut, Step::end), Ending::writeTimedOut), 0, 10)}},
      {"write wait fails",
       {resume(Step::ask), allow(largest, full), read(Io::moved(10), t0, Step::write, 10),
        wrote(Io::wouldBlock(), Step::awaitWrite),
        withChunk(ends(waited(Wait::failed, Step::end), Ending::writeFailed), 0, 10)}},
      {"an ended direction does nothing more",
       {resume(Step::ask), allow(largest, full), read(Io::endOfStream(), t0, Step::end),
        resume(Step::none)}},
  };
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// two case names must differ in more than punctuation: "chunk's deadline" becomes
// "chunk_s_deadline".
std::string caseName(const testing::TestParamInfo<Case>& param) {
  std::string name = param.param.name;
  for (char& c : name) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class DirectionTranscript : public testing::TestWithParam<Case> {};

// Feeds one fresh Direction the whole transcript in order. The checks do not stop the loop, so one
// wrong answer can make later exchanges fail too; the first failing trace is the one to read.
TEST_P(DirectionTranscript, AnswersEachInputAsExpected) {
  const Timings timings;
  Direction direction(timings);
  for (const Exchange& exchange : GetParam().exchanges) {
    SCOPED_TRACE(exchange.what);
    const Direction::Action action = exchange.input(direction);
    EXPECT_EQ(action.step, exchange.step);
    EXPECT_EQ(action.bytes, exchange.bytes.value_or(action.bytes));
    EXPECT_EQ(action.until, exchange.until.value_or(action.until));
    EXPECT_EQ(action.ending, exchange.ending.value_or(action.ending));
    EXPECT_EQ(action.chunkOver, exchange.chunk.has_value());
    if (exchange.chunk) {
      EXPECT_EQ(action.forwarded, exchange.chunk->first);
      EXPECT_EQ(action.unwritten, exchange.chunk->second);
    }
    EXPECT_EQ(action.closePipe, exchange.closePipe);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectionTranscript, testing::ValuesIn(cases()), caseName);

// Moves one chunk of n bytes by whatever path the direction is on.
Direction::Action moveChunk(Direction& direction, std::size_t n) {
  auto action = direction.permitted(ReadPermit::allow(largest));
  EXPECT_EQ(action.step, Step::read);
  action = direction.read(Io::moved(n), t0);
  // Writes back the size the machine asked for, which completes the chunk in one go. The caller
  // gets the answer to that write, where a yield or a change of path shows up.
  return direction.wrote(Io::moved(action.bytes));
}

TEST(DirectionTest, YieldsAfterAFullTurnOfChunks) {
  const Timings timings;
  Direction direction(timings);
  ASSERT_EQ(direction.resume().step, Step::ask);
  // Starting at 1 moves one chunk fewer than a full turn, and each of them must lead straight to
  // the next ask. The chunk after the loop completes the turn.
  for (int chunk = 1; chunk < Direction::chunksPerTurn; ++chunk) {
    ASSERT_EQ(moveChunk(direction, 10).step, Step::ask) << chunk;
  }
  EXPECT_EQ(moveChunk(direction, 10).step, Step::yield);
  EXPECT_EQ(direction.resume().step, Step::ask);  // a new turn
  EXPECT_EQ(moveChunk(direction, 10).step, Step::ask);
  // One turn less a chunk, the chunk that yields and the one after the resume make chunksPerTurn +
  // 1 chunks of 10 bytes.
  EXPECT_EQ(direction.count(), 10 * (Direction::chunksPerTurn + 1));
}

TEST(DirectionTest, AWaitStartsANewTurn) {
  const Timings timings;
  Direction direction(timings);
  direction.resume();
  // Leaves the turn one chunk short of its end. Had the wait below not started a new turn, the
  // last chunk of this test would answer yield instead of ask.
  for (int chunk = 1; chunk < Direction::chunksPerTurn; ++chunk) moveChunk(direction, 10);
  direction.permitted(ReadPermit::allow(largest));
  ASSERT_EQ(direction.read(Io::wouldBlock(), t0).step, Step::awaitRead);
  ASSERT_EQ(direction.waited(Wait::ready).step, Step::ask);
  EXPECT_EQ(moveChunk(direction, 10).step, Step::ask);
}

// A freeze mid-write tells the written part as counted and the rest as
// pending; after a thaw the same rest is written.
TEST(DirectionTest, FreezeMidWriteCarriesTheRest) {
  const Timings timings;
  Direction direction(timings);
  direction.resume();
  direction.permitted(ReadPermit::allow(largest));
  direction.read(Io::moved(10), t0);
  direction.wrote(Io::moved(4));
  ASSERT_EQ(direction.wrote(Io::wouldBlock()).step, Step::awaitWrite);
  // Taken while waiting to write, with 4 of 10 bytes out: the count already includes those 4
  // although the chunk is not over, offset marks where the rest begins and pending is its length.
  const auto carried = direction.freeze();
  EXPECT_EQ(carried.count, 4);
  EXPECT_EQ(carried.offset, 4u);
  EXPECT_EQ(carried.pending, 6u);
  // The thaw goes straight back to writing the remaining 6 bytes, with no outcome reported for the
  // wait that the freeze interrupted.
  const auto action = direction.resume();
  EXPECT_EQ(action.step, Step::write);
  EXPECT_EQ(action.bytes, 6u);
  // forwarded covers the whole chunk, the 4 bytes from before the freeze and the 6 after it, so
  // whoever accounts by chunk sees 10 once.
  EXPECT_EQ(direction.wrote(Io::moved(6)).forwarded, 10u);
  EXPECT_EQ(direction.count(), 10);
}

TEST(DirectionTest, FreezeWhileReadingOrAsleepCarriesNoChunk) {
  const Timings timings;
  for (const bool asleep : {false, true}) {
    Direction direction(timings);
    // Gives the direction a finished chunk first, so that the freeze has a count of 10 to carry
    // while nothing is pending.
    moveChunk(direction, 10);
    direction.resume();
    if (asleep) {
      ASSERT_EQ(direction.permitted(ReadPermit::sleep(t0 + 1s)).step, Step::sleep);
      EXPECT_TRUE(direction.sleeping());
    } else {
      direction.permitted(ReadPermit::allow(largest));
      ASSERT_EQ(direction.read(Io::wouldBlock(), t0).step, Step::awaitRead);
    }
    const auto carried = direction.freeze();
    EXPECT_EQ(carried.count, 10);
    EXPECT_EQ(carried.pending, 0u);
    EXPECT_FALSE(direction.sleeping());
    // Neither the sleep nor the read wait is taken up again after the freeze: the direction starts
    // over by asking the gate.
    EXPECT_EQ(direction.resume().step, Step::ask);
  }
}

// An adopted chunk goes out first, under a write deadline from the
// adoption; its path decides what comes after it.
TEST(DirectionTest, AdoptedChunkIsWrittenFirst) {
  const Timings timings;
  Direction direction(timings);
  // 1000 bytes already counted and 20 still to write. The count reaches 1020 only once those 20
  // have gone out.
  direction.adopt(1000, 20, Direction::Path::splice, t0);
  auto action = direction.resume();
  EXPECT_EQ(action.step, Step::write);
  EXPECT_EQ(action.bytes, 20u);
  action = direction.wrote(Io::wouldBlock());
  // No read brought this chunk in, so its write deadline runs from the time given to adopt.
  EXPECT_EQ(action.until, t0 + timings.forwardWrite);
  action = direction.waited(Wait::ready);
  action = direction.wrote(Io::moved(20));
  EXPECT_EQ(action.step, Step::ask);
  EXPECT_TRUE(action.closePipe);  // a small chunk: back to copying
  EXPECT_EQ(direction.count(), 1020);
}

TEST(DirectionTest, AdoptedWithNothingPendingReadsOnItsPath) {
  const Timings timings;
  Direction direction(timings);
  direction.adopt(5, 0, Direction::Path::splice, t0);
  EXPECT_EQ(direction.resume().step, Step::ask);
  // A read of largest instead of full shows that the adopted splice path is in force, although
  // this direction never made a full copy read or was told of an opened pipe.
  EXPECT_EQ(direction.permitted(ReadPermit::allow(largest)).bytes, largest);
}

}  // namespace
}  // namespace relay::test
