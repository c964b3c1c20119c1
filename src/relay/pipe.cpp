// The I/O of a pair: its sockets, the system calls, the waits and the
// timers. What each direction does next is the direction machine's choice
// (relay/direction.hpp); how much it may read, its read gate's
// (relay/read_gate.hpp). Either way an idle pair holds no buffer and no
// pipe, and a streaming pair at most one copy buffer per direction while a
// write is pending.
//
// A pair is driven by completion handlers rather than coroutines, and owns
// its two sockets: an idle pair costs its record and three pending waits
// (one per direction, one timer), which matters with thousands of pairs.
// The pending handlers hold it alive.
//
// Deadlines follow the watchdog pattern: each direction records when its
// pending wait must end, and one timer per pair cancels a wait that has
// overstayed. Nothing is re-armed per chunk. A direction the gate sends to
// sleep sleeps on a timer of its own, with no read deadline running.
#include "relay/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/log_lines.hpp"
#include "relay/direction.hpp"
#include "relay/linger.hpp"
#include "runtime/edge_wait.hpp"
#include "runtime/timer.hpp"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;
using Step = Direction::Step;
using Io = Direction::Io;

constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// The idle measure runs on the monotonic clock: a step of the wall clock
// (a time sync correcting it) must neither end a busy pair nor keep a dead
// one alive.
std::int64_t monotonicNanos(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

error_code lastError() { return {errno, boost::system::system_category()}; }

PairEnd pairEnd(Direction::Ending ending) {
  switch (ending) {
    case Direction::Ending::peerClosed:
      return PairEnd::closed;
    case Direction::Ending::writeTimedOut:
      return PairEnd::timeout;
    case Direction::Ending::idle:
      return PairEnd::idle;
    case Direction::Ending::budgetSpent:
      return PairEnd::budget;
    case Direction::Ending::readFailed:
    case Direction::Ending::writeFailed:
    case Direction::Ending::sleepCut:
      break;
  }
  return PairEnd::error;
}

// One direction's machine and what it does its I/O with.
struct DirectionIo {
  DirectionIo(tcp::socket& from, tcp::socket& to, const Timings& timings, const ReadLimits& limits,
              const AddressKey& sourceAddress)
      : source(from),
        destination(to),
        machine(timings),
        gate(limits, sourceAddress, timings.clock.now()) {}

  tcp::socket& source;
  tcp::socket& destination;
  Direction machine;
  ReadGate gate;
  KernelPipe kernelPipe;
  BufferPool::Buffer buffer;        // holds the chunk read by copy, until written
  std::unique_ptr<Timer> throttle;  // for the gate's sleeps
  // End of the pending wait; max when the direction is not waiting.
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
};

class Pair final : public PairControl, public std::enable_shared_from_this<Pair> {
 public:
  Pair(tcp::socket first, tcp::socket second, std::string room, const PairSetup& setup,
       std::function<void()> closing, std::function<void()> done)
      : first_(std::move(first)),
        second_(std::move(second)),
        room_(std::move(room)),
        timings_(*setup.timings),
        counters_(*setup.counters),
        pairs_(*setup.pairs),
        closing_(std::move(closing)),
        done_(std::move(done)),
        lastActivity_(monotonicNanos(timings_.clock.now())),
        pool_(asio::use_service<BufferPool>(
            asio::query(first_.get_executor(), asio::execution::context))),
        watchdog_(first_.get_executor(), timings_.clock),
        sent_(first_, second_, timings_, setup.limits, setup.firstSource),
        received_(second_, first_, timings_, setup.limits, setup.secondSource) {}

  void start() {
    counters_.pairs.add();
    run();
  }

  // A pair handed over by another process: its state first, then as start.
  void adopt(const CarriedPair& carried) {
    lastActivity_ = carried.lastActivity;
    adoptDirection(sent_, carried.sent);
    adoptDirection(received_, carried.received);
    run();
  }

  void end() override { drain(); }
  std::optional<CarriedPair> freeze() override;
  void thaw() override;
  void abandon() override;

 private:
  void run() {
    listEntry_ = pairs_.add(weak_from_this());
    armWatchdog();
    advance(sent_);
    advance(received_);
  }
  void adoptDirection(DirectionIo& direction, const CarriedDirection& carried);
  void carry(DirectionIo& direction, CarriedDirection& carried);
  void advance(DirectionIo& direction) { carryOut(direction, direction.machine.resume()); }
  void carryOut(DirectionIo& direction, Direction::Action action);
  ReadPermit ask(DirectionIo& direction, std::size_t want);
  Direction::Action readChunk(DirectionIo& direction, std::size_t most);
  Io readSome(DirectionIo& direction, std::size_t most);
  Io writeSome(DirectionIo& direction, std::size_t bytes);
  void closeChunk(DirectionIo& direction, const Direction::Action& action);
  void sleep(DirectionIo& direction, Clock::time_point until);
  void onThrottled(DirectionIo& direction, error_code error);
  void yield(DirectionIo& direction);
  // Derived rather than kept: every byte of the record counts with
  // thousands of pairs.
  const char* label(const DirectionIo& direction) const {
    return &direction == &sent_ ? "c1->c2" : "c2->c1";
  }
  void logReadError(const DirectionIo& direction, const error_code& error);
  void wait(DirectionIo& direction, tcp::socket& socket, tcp::socket::wait_type type,
            Clock::time_point deadline);
  void cancelWait(DirectionIo& direction);
  void onReady(DirectionIo& direction, error_code error);
  bool idleOver(const DirectionIo& direction);
  void ended(DirectionIo& direction, const Direction::Action& action);
  void endDirection(PairEnd reason, const DirectionIo* inputOver = nullptr);
  void drain();
  void armWatchdog();
  void onWatchdog();
  void closeBoth(const DirectionIo* inputOver = nullptr);

  tcp::socket first_;
  tcp::socket second_;
  const std::string room_;
  const Timings& timings_;
  LoopCounters& counters_;
  PairList& pairs_;
  std::uint64_t listEntry_ = 0;
  bool budgetSpent_ = false;
  std::function<void()> closing_;
  std::function<void()> done_;
  std::optional<PairEnd> endReason_;  // set by the first direction to end
  bool draining_ = false;
  // Shared by both directions and the watchdog, all on the pair's one thread.
  std::int64_t lastActivity_;
  BufferPool& pool_;
  bool closed_ = false;
  // A live upgrade's freeze makes every wait pending at that moment stale:
  // its handler, still to come, must do nothing.
  bool frozen_ = false;
  std::uint64_t epoch_ = 0;
  Timer watchdog_;
  DirectionIo sent_;
  DirectionIo received_;
};

// Does what the machine says until the direction must wait or has ended.
void Pair::carryOut(DirectionIo& direction, Direction::Action action) {
  for (;;) {
    if (action.chunkOver) closeChunk(direction, action);
    if (action.closePipe) direction.kernelPipe.close();
    switch (action.step) {
      case Step::ask:
        action = direction.machine.permitted(ask(direction, action.bytes));
        break;
      case Step::read:
        action = readChunk(direction, action.bytes);
        break;
      case Step::write:
        action = direction.machine.wrote(writeSome(direction, action.bytes));
        break;
      case Step::openPipe:
        action = direction.machine.pipeOpened(!direction.kernelPipe.open());
        break;
      case Step::awaitRead:
        wait(direction, direction.source, tcp::socket::wait_read, action.until);
        return;
      case Step::awaitWrite:
        wait(direction, direction.destination, tcp::socket::wait_write, action.until);
        return;
      case Step::sleep:
        sleep(direction, action.until);
        return;
      case Step::yield:
        yield(direction);
        return;
      case Step::end:
        ended(direction, action);
        return;
      case Step::none:
        return;
    }
  }
}

// A gate with no limit allows everything at any time: no clock to read.
ReadPermit Pair::ask(DirectionIo& direction, std::size_t want) {
  if (!direction.gate.limits()) return ReadPermit::allow(want);
  return direction.gate.ask(want, timings_.clock.now());
}

// Reads whatever the source has, at most most bytes: into the pipe when
// splicing, else into a borrowed copy buffer. The gate learns what it got.
Direction::Action Pair::readChunk(DirectionIo& direction, std::size_t most) {
  const Io result = readSome(direction, most);
  direction.gate.settle(result.kind == Io::Kind::moved ? result.bytes : 0);
  const auto now = timings_.clock.now();
  if (result.kind == Io::Kind::moved) lastActivity_ = monotonicNanos(now);
  return direction.machine.read(result, now);
}

Io Pair::readSome(DirectionIo& direction, std::size_t most) {
  for (;;) {
    if (!direction.source.is_open()) {
      logReadError(direction, asio::error::bad_descriptor);
      return Io::failed();
    }
    const int source = direction.source.native_handle();
    ssize_t got = -1;
    if (direction.machine.path() == Direction::Path::splice) {
      got = ::splice(source, nullptr, direction.kernelPipe.writeEnd(), nullptr, most, spliceFlags);
    } else {
      direction.buffer = pool_.take();
      got = ::recv(source, direction.buffer.get(), most, 0);
      if (got <= 0) pool_.give(std::move(direction.buffer));
    }
    if (got > 0) return Io::moved(static_cast<std::size_t>(got));
    if (got == 0) return Io::endOfStream();
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Io::wouldBlock();
    logReadError(direction, lastError());
    return Io::failed();
  }
}

// Writes from the copy buffer or the pipe, whichever holds the chunk. A
// failed write ends the direction without a log line.
Io Pair::writeSome(DirectionIo& direction, std::size_t bytes) {
  for (;;) {
    if (!direction.destination.is_open()) return Io::failed();
    const int destination = direction.destination.native_handle();
    const ssize_t moved =
        direction.buffer ? ::send(destination, direction.buffer.get() + direction.machine.written(),
                                  bytes, MSG_NOSIGNAL)
                         : ::splice(direction.kernelPipe.readEnd(), nullptr, destination, nullptr,
                                    bytes, spliceFlags);
    if (moved > 0) return Io::moved(static_cast<std::size_t>(moved));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && errno == EAGAIN) return Io::wouldBlock();
    return Io::failed();
  }
}

// The chunk is over, written in full or not: count what went out.
void Pair::closeChunk(DirectionIo& direction, const Direction::Action& action) {
  pool_.give(std::move(direction.buffer));
  counters_.bytes.add(action.forwarded);
  direction.gate.unwritten(action.unwritten);
}

// The direction asks its gate again once the time has come.
void Pair::sleep(DirectionIo& direction, Clock::time_point until) {
  if (!direction.throttle)
    direction.throttle = std::make_unique<Timer>(first_.get_executor(), timings_.clock);
  direction.throttle->expires_at(until);
  direction.throttle->async_wait(
      [self = shared_from_this(), &direction, epoch = epoch_](error_code error) {
        if (epoch == self->epoch_) self->onThrottled(direction, error);
      });
}

void Pair::onThrottled(DirectionIo& direction, error_code error) {
  // The pair is ending: its closing step cancelled the sleep.
  const bool cut = error || closed_;
  if (cut) direction.gate.settle(0);
  carryOut(direction, direction.machine.woke(cut));
}

// Always ready: let the loop serve other work before going on.
void Pair::yield(DirectionIo& direction) {
  asio::post(first_.get_executor(), [self = shared_from_this(), &direction, epoch = epoch_] {
    if (epoch == self->epoch_) self->advance(direction);
  });
}

void Pair::logReadError(const DirectionIo& direction, const error_code& error) {
  // The drain or the budget closed the connections, not a failure.
  if (draining_ || budgetSpent_) return;
  log::printf("[room {}] {} read error: {}", log::roomName(room_), label(direction),
              error.message());
}

void Pair::wait(DirectionIo& direction, tcp::socket& socket, tcp::socket::wait_type type,
                Clock::time_point deadline) {
  direction.deadline = deadline;
  direction.timedOut = false;
  if (deadline < watchdog_.expiry()) watchdog_.cancel();  // re-armed earlier by its handler
  asyncWaitAfterWouldBlock(
      socket, type, &direction,
      [self = shared_from_this(), &direction, epoch = epoch_](error_code error) {
        if (epoch == self->epoch_) self->onReady(direction, error);
      });
}

// The direction's wait alone: the other direction may wait on the same
// socket, for the other readiness.
void Pair::cancelWait(DirectionIo& direction) {
  if (direction.machine.awaitingRead()) {
    cancelWaitAfterWouldBlock(direction.source, tcp::socket::wait_read, &direction);
  } else {
    cancelWaitAfterWouldBlock(direction.destination, tcp::socket::wait_write, &direction);
  }
}

void Pair::onReady(DirectionIo& direction, error_code error) {
  direction.deadline = Clock::time_point::max();
  if (direction.timedOut) error = asio::error::timed_out;
  auto result = Direction::Wait::ready;
  if (error == asio::error::timed_out) {
    const bool idle = direction.machine.awaitingRead() && idleOver(direction);
    result = idle ? Direction::Wait::idle : Direction::Wait::timedOut;
  } else if (error) {
    if (direction.machine.awaitingRead()) logReadError(direction, error);
    result = Direction::Wait::failed;
  }
  carryOut(direction, direction.machine.waited(result));
}

// A read has timed out: has the whole pair been idle for its limit? A
// direction asleep for its rate has data waiting: the pair is not idle.
bool Pair::idleOver(const DirectionIo& direction) {
  const auto idle = std::chrono::nanoseconds(monotonicNanos(timings_.clock.now()) - lastActivity_);
  if (idle < timings_.idleLimit || sent_.machine.sleeping() || received_.machine.sleeping())
    return false;
  log::printf("[room {}] {} idle timeout (无活动 {:.0f}s, 已转发 {} 字节)", log::roomName(room_),
              label(direction), std::chrono::duration<double>(idle).count(),
              direction.machine.count());
  return true;
}

void Pair::ended(DirectionIo& direction, const Direction::Action& action) {
  if (action.ending == Direction::Ending::budgetSpent) {
    const std::string scope =
        action.spent == BudgetScope::total ? "total" : "per_ip " + direction.gate.source().text();
    log::printf("[room {}] {} transfer budget spent ({})", log::roomName(room_), label(direction),
                scope);
    budgetSpent_ = true;
  }
  const bool inputOver = action.ending == Direction::Ending::peerClosed;
  endDirection(pairEnd(action.ending), inputOver ? &direction : nullptr);
}

// Ending a direction closes both connections (once), which makes the other
// direction's pending wait fail at once. The second direction to end ends
// the pair.
void Pair::endDirection(PairEnd reason, const DirectionIo* inputOver) {
  if (!endReason_) endReason_ = reason;
  closeBoth(inputOver);
  if (!sent_.machine.ended() || !received_.machine.ended()) return;
  watchdog_.cancel();
  // Accounted before the line is logged: whoever sees the line sees the pair
  // gone from the figures too.
  const auto self = shared_from_this();
  counters_.count(*endReason_);
  pairs_.remove(listEntry_);
  if (auto done = std::move(done_)) done();
  const auto sent = static_cast<std::uint64_t>(sent_.machine.count());
  const auto received = static_cast<std::uint64_t>(received_.machine.count());
  log::write(log_lines::relayDone(room_, sent, received));
}

// Ends the pair for a drain: closing both connections makes every pending
// wait of both directions end at once.
void Pair::drain() {
  if (closed_) return;
  endReason_ = PairEnd::drain;
  draining_ = true;
  closeBoth();
}

void Pair::armWatchdog() {
  watchdog_.expires_at(std::min(sent_.deadline, received_.deadline));
  watchdog_.async_wait([self = shared_from_this(), epoch = epoch_](error_code) {
    if (epoch == self->epoch_) self->onWatchdog();
  });
}

// Cancels each direction's wait once its deadline has passed; re-arms itself
// until both directions have ended.
void Pair::onWatchdog() {
  if (sent_.machine.ended() && received_.machine.ended()) return;
  const auto now = timings_.clock.now();
  for (DirectionIo* direction : {&sent_, &received_}) {
    if (direction->deadline <= now) {
      direction->deadline = Clock::time_point::max();
      direction->timedOut = true;
      cancelWait(*direction);
    }
  }
  armWatchdog();
}

// Runs once, in the direction that ends first. A socket whose input is still
// open lingers before it closes, so that what was written to it arrives;
// either way its pending waits end at once, as closing would end them. The
// input of inputOver's source is known to be over.
void Pair::closeBoth(const DirectionIo* inputOver) {
  if (closed_) return;
  closed_ = true;
  if (auto closing = std::move(closing_)) closing();
  closeLingering(std::move(first_), timings_, counters_, inputOver == &sent_);
  closeLingering(std::move(second_), timings_, counters_, inputOver == &received_);
  for (DirectionIo* direction : {&sent_, &received_}) {
    if (direction->throttle) direction->throttle->cancel();
  }
}

// Every wait pending now is cancelled and made stale; what each direction
// read and has not yet written is told, from its copy buffer or its pipe.
std::optional<CarriedPair> Pair::freeze() {
  if (closed_ || frozen_) return std::nullopt;
  frozen_ = true;
  ++epoch_;
  error_code ignored;
  first_.cancel(ignored);
  second_.cancel(ignored);
  watchdog_.cancel();
  CarriedPair carried;
  carried.first = first_.native_handle();
  carried.second = second_.native_handle();
  carried.room = room_;
  carried.lastActivity = lastActivity_;
  carried.firstSource = sent_.gate.source();
  carried.secondSource = received_.gate.source();
  for (DirectionIo* direction : {&sent_, &received_}) {
    if (direction->throttle) direction->throttle->cancel();
    direction->deadline = Clock::time_point::max();
    direction->timedOut = false;
  }
  carry(sent_, carried.sent);
  carry(received_, carried.received);
  return carried;
}

// The written part of a chunk under way counts here; the rest goes on as
// the chunk the new process writes.
void Pair::carry(DirectionIo& direction, CarriedDirection& carried) {
  const Direction::Carried chunk = direction.machine.freeze();
  carried.count = chunk.count;
  if (chunk.pending == 0) return;
  if (direction.buffer) {
    const auto* from = reinterpret_cast<const char*>(direction.buffer.get()) + chunk.offset;
    carried.pending.assign(from, chunk.pending);
  } else {
    carried.pipeRead = direction.kernelPipe.readEnd();
    carried.pipeWrite = direction.kernelPipe.writeEnd();
    carried.pipePending = chunk.pending;
  }
}

void Pair::adoptDirection(DirectionIo& direction, const CarriedDirection& carried) {
  auto path = Direction::Path::copy;
  std::size_t pending = 0;
  if (carried.pipeRead >= 0) {
    direction.kernelPipe.adopt(carried.pipeRead, carried.pipeWrite);
    path = Direction::Path::splice;
    pending = carried.pipePending;
  } else if (!carried.pending.empty()) {
    direction.buffer = pool_.take();
    std::memcpy(direction.buffer.get(), carried.pending.data(), carried.pending.size());
    pending = carried.pending.size();
  }
  direction.machine.adopt(carried.count, pending, path, timings_.clock.now());
}

void Pair::thaw() {
  if (!frozen_) return;
  frozen_ = false;
  armWatchdog();
  advance(sent_);
  advance(received_);
}

// The descriptors leave the sockets unclosed by Asio's usual path; closing
// this process's copies leaves the connections to the process that holds
// the others.
void Pair::abandon() {
  if (closed_) return;
  closed_ = true;
  ++epoch_;
  for (tcp::socket* socket : {&first_, &second_}) {
    error_code ignored;
    const int descriptor = socket->release(ignored);
    if (descriptor >= 0) ::close(descriptor);
  }
  for (DirectionIo* direction : {&sent_, &received_}) {
    direction->machine.abandon();
    direction->kernelPipe.close();
    pool_.give(std::move(direction->buffer));
    if (direction->throttle) direction->throttle->cancel();
  }
  watchdog_.cancel();
  pairs_.remove(listEntry_);
  if (auto closing = std::move(closing_)) closing();
  if (auto done = std::move(done_)) done();
}

// The forwarding calls need non-blocking sockets. A socket that has waited
// through Asio already is one, and Asio says so without a system call.
void makeNonBlocking(tcp::socket& socket) {
  error_code ignored;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ignored);
}

}  // namespace

std::uint64_t PairList::add(std::weak_ptr<PairControl> pair) {
  pairs_.emplace(++next_, std::move(pair));
  return next_;
}

void PairList::remove(std::uint64_t id) { pairs_.erase(id); }

void PairList::endAll() {
  // Ending a pair removes it from the list: go over a copy.
  for (const auto& pair : all()) pair->end();
}

std::vector<std::shared_ptr<PairControl>> PairList::all() const {
  std::vector<std::shared_ptr<PairControl>> live;
  live.reserve(pairs_.size());
  for (const auto& [id, weak] : pairs_) {
    if (auto pair = weak.lock()) live.push_back(std::move(pair));
  }
  return live;
}

void pipe(tcp::socket first, tcp::socket second, std::string room, const PairSetup& setup,
          std::function<void()> closing, std::function<void()> done) {
  makeNonBlocking(first);
  makeNonBlocking(second);
  std::make_shared<Pair>(std::move(first), std::move(second), std::move(room), setup,
                         std::move(closing), std::move(done))
      ->start();
}

void adoptPair(tcp::socket first, tcp::socket second, CarriedPair carried, const PairSetup& setup,
               std::function<void()> closing, std::function<void()> done) {
  makeNonBlocking(first);
  makeNonBlocking(second);
  std::make_shared<Pair>(std::move(first), std::move(second), carried.room, setup,
                         std::move(closing), std::move(done))
      ->adopt(carried);
}

}  // namespace relay
