/*
 * Chooses the next forwarding step from what the caller reports about the last one. A plain round
 * goes from resume() through permitted(), read() and wrote(), then asks the gate again; a call
 * that would block puts a wait in between, which waited() ends. The state tells whether a chunk is
 * held, of which written_ out of chunk_ bytes have gone out. An Action has to be carried out and
 * reported before the next one is asked for.
 */
#include "relay/direction.hpp"

#include <algorithm>

namespace relay {

// The pending bytes become a chunk of their own with a fresh deadline. Being in the writing state
// makes resume() write them before it asks for more.
void Direction::adopt(std::int64_t count, std::size_t pending, Path path, Clock::time_point now) {
  count_ = count;
  path_ = path;
  if (pending == 0) return;
  state_ = State::writing;
  chunk_ = pending;
  written_ = 0;
  writeDeadline_ = now + timings_.forwardWrite;
}

Direction::Action Direction::resume() {
  if (state_ == State::ended) return {};
  turns_ = 0;
  return next();
}

Direction::Action Direction::next() {
  if (holdsChunk()) return write();
  state_ = State::asking;
  return {.step = Step::ask, .bytes = largestChunk};
}

Direction::Action Direction::permitted(const ReadPermit& permit) {
  switch (permit.verdict) {
    case ReadPermit::Verdict::allow:
      break;
    case ReadPermit::Verdict::sleep:
      state_ = State::sleeping;
      return {.step = Step::sleep, .until = permit.until};
    case ReadPermit::Verdict::end:
      return end(Ending::budgetSpent, {.spent = permit.spent});
  }
  state_ = State::reading;
  // A permit for 100 KiB becomes a 16 KiB read when copying, since the buffer holds no more, and a
  // 100 KiB read when splicing.
  const std::size_t most = path_ == Path::splice ? largestChunk : copyBufferBytes;
  return {.step = Step::read, .bytes = std::min(permit.bytes, most)};
}

Direction::Action Direction::read(Io result, Clock::time_point now) {
  switch (result.kind) {
    case Io::Kind::moved:
      state_ = State::writing;
      chunk_ = result.bytes;
      written_ = 0;
      // Set once per chunk: partial writes and repeated waits share this deadline and do not
      // extend it.
      writeDeadline_ = now + timings_.forwardWrite;
      return write();
    case Io::Kind::wouldBlock:
      state_ = State::awaitingRead;
      return {.step = Step::awaitRead, .until = now + timings_.forwardRead};
    case Io::Kind::endOfStream:
      return end(Ending::peerClosed, {});
    case Io::Kind::failed:
      break;
  }
  return end(Ending::readFailed, {});
}

Direction::Action Direction::write() {
  state_ = State::writing;
  return {.step = Step::write, .bytes = chunk_ - written_};
}

Direction::Action Direction::wrote(Io result) {
  switch (result.kind) {
    case Io::Kind::moved:
      // Capped at what was left, so that chunk_ - written_ cannot wrap below zero.
      written_ += std::min(result.bytes, chunk_ - written_);
      if (written_ < chunk_) return write();
      return afterChunk(chunkOver());
    case Io::Kind::wouldBlock:
      state_ = State::awaitingWrite;
      return {.step = Step::awaitWrite, .until = writeDeadline_};
    case Io::Kind::endOfStream:  // a write that moves nothing: the peer is gone
    case Io::Kind::failed:
      break;
  }
  return end(Ending::writeFailed, chunkOver());
}

// The chunk is over, written in full or not: what went out counts.
Direction::Action Direction::chunkOver() {
  // With 16384 bytes read and 10000 written when a write fails, 10000 are forwarded and 6384
  // unwritten.
  count_ += static_cast<std::int64_t>(written_);
  Action action{.chunkOver = true, .forwarded = written_, .unwritten = chunk_ - written_};
  // The chunk is no longer held from here on, so freeze() does not add written_ a second time.
  state_ = State::asking;
  return action;
}

// After a chunk written in full: bulk data moves to the pipe, a trickle back
// to copying.
Direction::Action Direction::afterChunk(Action action) {
  // Only a read that filled the buffer exactly counts as bulk; a smaller permit keeps the
  // direction copying.
  if (path_ == Path::copy && chunk_ == copyBufferBytes) {
    action.step = Step::openPipe;
    return action;
  }
  if (path_ == Path::splice && chunk_ < copyBufferBytes) {
    path_ = Path::copy;
    action.closePipe = true;
  }
  // Step and bytes are all there is to take over: with no chunk held, the answer is an ask or a
  // yield. The chunk's totals stay in action.
  const Action following = pipeOpened(false);
  action.step = following.step;
  action.bytes = following.bytes;
  return action;
}

// Also the way on after a chunk that changed no path.
Direction::Action Direction::pipeOpened(bool opened) {
  if (opened) path_ = Path::splice;  // with no pipe to be had, it keeps copying
  // Chunks 1 to 15 of a turn go straight on and the 16th yields; resume() then starts again from
  // zero.
  if (++turns_ < chunksPerTurn) return next();
  state_ = State::yielding;
  return {.step = Step::yield};
}

Direction::Action Direction::waited(Wait result) {
  turns_ = 0;
  if (state_ == State::awaitingWrite) {
    if (result == Wait::ready) return write();
    // Idle counts as a timeout here too, because a chunk is still unwritten.
    const Ending ending = result == Wait::failed ? Ending::writeFailed : Ending::writeTimedOut;
    return end(ending, chunkOver());
  }
  switch (result) {
    case Wait::ready:
    case Wait::timedOut:  // a fresh read deadline
      return next();
    case Wait::idle:
      return end(Ending::idle, {});
    case Wait::failed:
      break;
  }
  return end(Ending::readFailed, {});
}

Direction::Action Direction::woke(bool cut) {
  // A sleeping direction holds no chunk, so there are no totals to report.
  if (cut) return end(Ending::sleepCut, {});
  turns_ = 0;
  return next();
}

Direction::Carried Direction::freeze() {
  if (state_ == State::ended) return {.count = count_};
  if (!holdsChunk()) {
    state_ = State::asking;
    return {.count = count_};
  }
  state_ = State::writing;
  // count_ itself stays as it is, so a resume() here still counts the chunk once. With count_ 100
  // and 30 of 50 bytes written, this gives count 130, offset 30 and pending 20; writing the rest
  // later brings count_ to 150.
  return {.count = count_ + static_cast<std::int64_t>(written_),
          .offset = written_,
          .pending = chunk_ - written_};
}

// Fields already set in action are kept, so an ending can carry the totals of its last chunk.
Direction::Action Direction::end(Ending ending, Action action) {
  state_ = State::ended;
  action.step = Step::end;
  action.ending = ending;
  return action;
}

}  // namespace relay
