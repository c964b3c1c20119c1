// Each direction moves bytes in one of two ways and switches by what it sees:
// - copy: recv(2) into a buffer borrowed from the event loop's pool, send(2)
//   from it, and the buffer goes back. Small, interactive traffic takes this
//   path: it costs the fewest cycles per message.
// - splice: once a read fills a whole copy buffer, bulk data is flowing and
//   the direction moves it through a kernel pipe with splice(2), without
//   copying it through user space. A small read switches back (and closes
//   the pipe, which is empty then).
// Either way an idle pair holds no buffer and no pipe, and a streaming pair
// at most one copy buffer per direction while a write is pending.
//
// A pair is a small state machine driven by completion handlers rather than
// coroutines, and owns its two sockets: an idle pair costs its record and
// three pending waits (one per direction, one timer), which matters with
// thousands of pairs. The pending handlers hold it alive.
//
// Deadlines follow the watchdog pattern: each direction records when its
// pending wait must end, and one timer per pair cancels a wait that has
// overstayed. Nothing is re-armed per chunk.
//
// Rate limits gate each read: a direction reserves a slice of tokens from
// its own bucket and the relay-wide one, sleeps (on a timer of its own, with
// no read deadline running) until the reservation is covered, reads at most
// that much and gives back what it did not use. A transfer budget is
// reserved the same way, but only around the read itself, so that no pair
// sits on budget that others could use.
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
#include "relay/linger.hpp"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t largestChunk = 4 * 1024 * 1024;
constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// A read that fills a copy buffer means bulk data: splice from then on. A
// spliced read below it means the burst is over: copy again.
constexpr std::size_t copyBufferSize = copyBufferBytes;
// Larger than the default 64 KiB, so that one splice moves more; the pages
// are only taken while data sits in the pipe.
constexpr int pipeCapacity = 256 * 1024;
// Copy buffers a loop keeps for reuse; beyond that they are freed.
constexpr std::size_t pooledBuffers = 32;
// Chunks a direction moves in a row before it lets the loop serve others.
constexpr int chunksPerTurn = 16;
// How soon a direction asks again when reads on other loops hold the rest of
// the budget for the moment.
constexpr auto budgetRetry = std::chrono::milliseconds(1);

// The idle measure runs on the monotonic clock: a step of the wall clock
// (a time sync correcting it) must neither end a busy pair nor keep a dead
// one alive.
std::int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

error_code lastError() { return {errno, boost::system::system_category()}; }

// The kernel pipe of a splicing direction.
class KernelPipe {
 public:
  KernelPipe() = default;
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;
  ~KernelPipe() { close(); }

  error_code open() {
    if (readEnd_ >= 0) return {};
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return lastError();
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    ::fcntl(writeEnd_, F_SETPIPE_SZ, pipeCapacity);  // the default size also works
    return {};
  }
  void close() {
    if (readEnd_ >= 0) ::close(readEnd_);
    if (writeEnd_ >= 0) ::close(writeEnd_);
    readEnd_ = writeEnd_ = -1;
  }
  // Takes over a pipe handed over by another process.
  void adopt(int readEnd, int writeEnd) {
    close();
    readEnd_ = readEnd;
    writeEnd_ = writeEnd;
  }
  bool isOpen() const { return readEnd_ >= 0; }
  int readEnd() const { return readEnd_; }
  int writeEnd() const { return writeEnd_; }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

// Copy buffers of one event loop. Every pair of a loop runs on its one
// thread, so taking and returning need no lock. Living in the loop's
// io_context, it outlasts every pair (and coroutine frame) of that loop.
class BufferPool : public asio::execution_context::service {
 public:
  using Buffer = std::unique_ptr<unsigned char[]>;
  static inline asio::execution_context::id id;

  explicit BufferPool(asio::execution_context& context) : service(context) {}

  Buffer take() {
    if (free_.empty()) return std::make_unique_for_overwrite<unsigned char[]>(copyBufferSize);
    Buffer buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void give(Buffer buffer) {
    if (buffer && free_.size() < pooledBuffers) free_.push_back(std::move(buffer));
  }

 private:
  void shutdown() override {}
  std::vector<Buffer> free_;
};

struct Direction {
  Direction(const char* directionLabel, tcp::socket& from, tcp::socket& to,
            const AddressKey& sourceAddress)
      : label(directionLabel), source(from), destination(to), sourceKey(sourceAddress) {}

  const char* label;
  tcp::socket& source;
  tcp::socket& destination;
  std::int64_t count = 0;
  bool writing = false;  // between a read that got data and the end of its write
  bool ended = false;
  bool splicing = false;
  KernelPipe kernelPipe;
  BufferPool::Buffer buffer;  // holds the chunk read by copy, until written
  std::size_t chunk = 0;      // bytes read, to be written
  std::size_t written = 0;
  Clock::time_point writeDeadline;
  std::optional<TokenBucket> bucket;  // the pair's rate, per direction
  std::uint64_t reserved = 0;         // tokens held for the next read
  bool throttled = false;             // asleep until its reservation is covered
  std::unique_ptr<asio::steady_timer> throttle;
  AddressKey sourceKey;      // what its bytes count under in the budget
  Budget::Grant grant;       // the budget held for the read under way
  Budget::Grant chunkGrant;  // the budget the chunk being written was read under
  // End of the pending wait; max when the direction is not waiting.
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  asio::cancellation_signal cancelWait;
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
        totalRate_(setup.totalRate),
        budget_(setup.budget),
        closing_(std::move(closing)),
        done_(std::move(done)),
        lastActivity_(monotonicNanos()),
        pool_(asio::use_service<BufferPool>(
            asio::query(first_.get_executor(), asio::execution::context))),
        watchdog_(first_.get_executor()),
        sent_("c1->c2", first_, second_, setup.firstSource),
        received_("c2->c1", second_, first_, setup.secondSource) {}

  void start(std::uint64_t pairRate) {
    counters_.pairs.add();
    run(pairRate);
  }

  // A pair handed over by another process: its state first, then as start.
  void adopt(const CarriedPair& carried, std::uint64_t pairRate) {
    lastActivity_ = carried.lastActivity;
    adoptDirection(sent_, carried.sent);
    adoptDirection(received_, carried.received);
    run(pairRate);
  }

  void end() override { drain(); }
  std::optional<CarriedPair> freeze() override;
  void thaw() override;
  void abandon() override;

 private:
  void run(std::uint64_t pairRate) {
    if (pairRate != 0) {
      sent_.bucket.emplace(pairRate, Clock::now());
      received_.bucket.emplace(pairRate, Clock::now());
    }
    listEntry_ = pairs_.add(weak_from_this());
    armWatchdog();
    advance(sent_);
    advance(received_);
  }
  void adoptDirection(Direction& direction, const CarriedDirection& carried);
  void carry(Direction& direction, CarriedDirection& carried) const;
  void advance(Direction& direction);
  std::size_t allowance(Direction& direction);
  void sleep(Direction& direction, Clock::duration time);
  std::size_t budgetAllowance(Direction& direction, std::size_t want);
  void settleBudget(Direction& direction, std::size_t got);
  void settle(Direction& direction, std::size_t got);
  void onThrottled(Direction& direction, error_code error);
  bool readChunk(Direction& direction);
  void logReadError(const Direction& direction, const error_code& error);
  bool writeChunk(Direction& direction);
  void wait(Direction& direction, tcp::socket& socket, tcp::socket::wait_type type,
            Clock::time_point deadline);
  void onReady(Direction& direction, error_code error);
  void countWritten(Direction& direction);
  void chooseNextPath(Direction& direction);
  void end(Direction& direction, PairEnd reason);
  void drain();
  void armWatchdog();
  void onWatchdog();
  void closeBoth();

  tcp::socket first_;
  tcp::socket second_;
  const std::string room_;
  const Timings& timings_;
  LoopCounters& counters_;
  PairList& pairs_;
  std::uint64_t listEntry_ = 0;
  SharedBucket* totalRate_;
  Budget* budget_;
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
  asio::steady_timer watchdog_;
  Direction sent_;
  Direction received_;
};

// Reads and writes until the direction must wait or has ended.
void Pair::advance(Direction& direction) {
  for (int turn = 0; turn < chunksPerTurn; ++turn) {
    if (direction.ended) return;
    if (!direction.writing && !readChunk(direction)) return;
    if (!writeChunk(direction)) return;
  }
  // Always ready: let the loop serve other work before going on.
  asio::post(first_.get_executor(), [self = shared_from_this(), &direction, epoch = epoch_] {
    if (epoch == self->epoch_) self->advance(direction);
  });
}

// Reads whatever the source has: into the pipe when splicing (up to the
// largest chunk), else into a borrowed copy buffer. True when data was read.
bool Pair::readChunk(Direction& direction) {
  std::size_t allowed = allowance(direction);
  if (allowed == 0) return false;  // asleep until the rate allows a read
  if (budget_ != nullptr && (allowed = budgetAllowance(direction, allowed)) == 0) return false;
  for (;;) {
    if (!direction.source.is_open()) {
      settle(direction, 0);
      logReadError(direction, asio::error::bad_descriptor);
      end(direction, PairEnd::error);
      return false;
    }
    const int source = direction.source.native_handle();
    ssize_t got = -1;
    if (direction.splicing) {
      got = ::splice(source, nullptr, direction.kernelPipe.writeEnd(), nullptr,
                     std::min(largestChunk, allowed), spliceFlags);
    } else {
      direction.buffer = pool_.take();
      got = ::recv(source, direction.buffer.get(), std::min(copyBufferSize, allowed), 0);
      if (got <= 0) pool_.give(std::move(direction.buffer));
    }
    if (got < 0 && errno == EINTR) continue;
    settle(direction, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got > 0) {
      lastActivity_ = monotonicNanos();
      direction.writing = true;
      direction.chunk = static_cast<std::size_t>(got);
      direction.written = 0;
      direction.writeDeadline = Clock::now() + timings_.forwardWrite;
      return true;
    }
    if (got < 0 && errno == EAGAIN) {
      wait(direction, direction.source, tcp::socket::wait_read,
           Clock::now() + timings_.forwardRead);
      return false;
    }
    if (got < 0) {
      logReadError(direction, lastError());
      end(direction, PairEnd::error);
    } else {
      end(direction, PairEnd::closed);
    }
    return false;
  }
}

// How much the next read may take: everything when no rate applies, else a
// reservation of tokens. Zero when the direction must first sleep until its
// reservation is covered.
std::size_t Pair::allowance(Direction& direction) {
  if (!direction.bucket && totalRate_ == nullptr) return largestChunk;
  if (direction.reserved > 0) return direction.reserved;  // woken with it covered
  std::uint64_t want = largestChunk;
  if (direction.bucket) want = std::min(want, direction.bucket->slice());
  if (totalRate_ != nullptr) want = std::min(want, totalRate_->slice());
  const auto now = Clock::now();
  Clock::duration sleep = Clock::duration::zero();
  if (direction.bucket) sleep = std::max(sleep, direction.bucket->reserve(want, now));
  if (totalRate_ != nullptr) sleep = std::max(sleep, totalRate_->reserve(want, now));
  direction.reserved = want;
  if (sleep <= Clock::duration::zero()) return want;
  this->sleep(direction, sleep);
  return 0;
}

// The direction reads again once the time has passed.
void Pair::sleep(Direction& direction, Clock::duration time) {
  if (!direction.throttle)
    direction.throttle = std::make_unique<asio::steady_timer>(first_.get_executor());
  direction.throttled = true;
  direction.throttle->expires_after(time);
  direction.throttle->async_wait(
      [self = shared_from_this(), &direction, epoch = epoch_](error_code error) {
        if (epoch == self->epoch_) self->onThrottled(direction, error);
      });
}

// The budget's share of the next read, at most want. Zero when the budget is
// spent, which ends the pair, or when reads on other loops hold the rest for
// a moment, which sends the direction to sleep with its rate tokens kept.
std::size_t Pair::budgetAllowance(Direction& direction, std::size_t want) {
  direction.grant = budget_->reserve(direction.sourceKey, want);
  if (direction.grant.bytes > 0) return static_cast<std::size_t>(direction.grant.bytes);
  if (!direction.grant.spent) {
    sleep(direction, budgetRetry);
    return 0;
  }
  settle(direction, 0);
  const std::string scope = *direction.grant.spent == BudgetScope::total
                                ? "total"
                                : "per_ip " + direction.sourceKey.text();
  log::printf("[room {}] {} transfer budget spent ({})", log::roomName(room_), direction.label,
              scope);
  budgetSpent_ = true;
  end(direction, PairEnd::budget);
  return 0;
}

// A read is over: what the reservation did not use goes back.
void Pair::settle(Direction& direction, std::size_t got) {
  if (budget_ != nullptr) settleBudget(direction, got);
  if (direction.reserved == 0) return;
  const std::uint64_t unused =
      direction.reserved - std::min<std::uint64_t>(got, direction.reserved);
  direction.reserved = 0;
  if (unused == 0) return;
  if (direction.bucket) direction.bucket->refund(unused);
  if (totalRate_ != nullptr) totalRate_->refund(unused);
}

void Pair::settleBudget(Direction& direction, std::size_t got) {
  if (direction.grant.bytes == 0) return;
  budget_->settle(direction.sourceKey, direction.grant, got);
  direction.chunkGrant = std::exchange(direction.grant, {});
}

void Pair::onThrottled(Direction& direction, error_code error) {
  direction.throttled = false;
  if (error || closed_) {  // the pair is ending: its closing step cancelled the sleep
    settle(direction, 0);
    end(direction, PairEnd::error);
    return;
  }
  advance(direction);
}

void Pair::logReadError(const Direction& direction, const error_code& error) {
  // The drain or the budget closed the connections, not a failure.
  if (draining_ || budgetSpent_) return;
  log::printf("[room {}] {} read error: {}", log::roomName(room_), direction.label,
              error.message());
}

// Writes the rest of the chunk just read (from the copy buffer or the pipe),
// all under one deadline. True when all of it is written.
bool Pair::writeChunk(Direction& direction) {
  error_code error;
  while (direction.written < direction.chunk) {
    if (!direction.destination.is_open()) {
      error = asio::error::bad_descriptor;
      break;
    }
    const int destination = direction.destination.native_handle();
    const std::size_t rest = direction.chunk - direction.written;
    const ssize_t moved =
        direction.buffer
            ? ::send(destination, direction.buffer.get() + direction.written, rest, MSG_NOSIGNAL)
            : ::splice(direction.kernelPipe.readEnd(), nullptr, destination, nullptr, rest,
                       spliceFlags);
    if (moved > 0) {
      direction.written += static_cast<std::size_t>(moved);
      continue;
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && errno == EAGAIN) {
      wait(direction, direction.destination, tcp::socket::wait_write, direction.writeDeadline);
      return false;
    }
    error = moved == 0 ? error_code(asio::error::broken_pipe) : lastError();
    break;
  }
  countWritten(direction);
  if (error) {
    end(direction, PairEnd::error);  // a failed write ends the direction without a log line
    return false;
  }
  chooseNextPath(direction);
  return true;
}

// The chunk is over, written in full or not: count what went out.
void Pair::countWritten(Direction& direction) {
  direction.writing = false;
  pool_.give(std::move(direction.buffer));
  direction.count += static_cast<std::int64_t>(direction.written);
  counters_.bytes.add(direction.written);
  if (budget_ != nullptr)
    budget_->unwritten(direction.chunk - direction.written, direction.chunkGrant);
}

// After a chunk has been written in full: bulk data moves to the pipe, a
// trickle back to copying (the pipe is empty now, so it can go).
void Pair::chooseNextPath(Direction& direction) {
  if (!direction.splicing && direction.chunk == copyBufferSize) {
    direction.splicing = !direction.kernelPipe.open();  // no pipe to be had: keep copying
  } else if (direction.splicing && direction.chunk < copyBufferSize) {
    direction.splicing = false;
    direction.kernelPipe.close();
  }
}

void Pair::wait(Direction& direction, tcp::socket& socket, tcp::socket::wait_type type,
                Clock::time_point deadline) {
  direction.deadline = deadline;
  direction.timedOut = false;
  if (deadline < watchdog_.expiry()) watchdog_.cancel();  // re-armed earlier by its handler
  socket.async_wait(type, asio::bind_cancellation_slot(direction.cancelWait.slot(),
                                                       [self = shared_from_this(), &direction,
                                                        epoch = epoch_](error_code error) {
                                                         if (epoch == self->epoch_)
                                                           self->onReady(direction, error);
                                                       }));
}

void Pair::onReady(Direction& direction, error_code error) {
  direction.deadline = Clock::time_point::max();
  if (direction.timedOut) error = asio::error::timed_out;
  if (!error) {
    advance(direction);
    return;
  }
  if (direction.writing) {  // the write failed: count what was written, end quietly
    countWritten(direction);
    end(direction, error == asio::error::timed_out ? PairEnd::timeout : PairEnd::error);
    return;
  }
  if (error == asio::error::timed_out) {
    const auto idle = std::chrono::nanoseconds(monotonicNanos() - lastActivity_);
    // A direction asleep for its rate has data waiting: the pair is not idle.
    if (idle < timings_.idleLimit || sent_.throttled || received_.throttled) {
      advance(direction);  // a fresh read deadline
      return;
    }
    log::printf("[room {}] {} idle timeout (无活动 {:.0f}s, 已转发 {} 字节)", log::roomName(room_),
                direction.label, std::chrono::duration<double>(idle).count(), direction.count);
    end(direction, PairEnd::idle);
    return;
  }
  logReadError(direction, error);
  end(direction, PairEnd::error);
}

// Ending a direction closes both connections (once), which makes the other
// direction's pending wait fail at once. The second direction to end ends
// the pair.
void Pair::end(Direction& direction, PairEnd reason) {
  if (!endReason_) endReason_ = reason;
  direction.ended = true;
  closeBoth();
  if (!sent_.ended || !received_.ended) return;
  watchdog_.cancel();
  // Accounted before the line is logged: whoever sees the line sees the pair
  // gone from the figures too.
  const auto self = shared_from_this();
  counters_.count(*endReason_);
  pairs_.remove(listEntry_);
  if (auto done = std::move(done_)) done();
  log::printf("[room {}] relay done: sent={}, received={}", log::roomName(room_), sent_.count,
              received_.count);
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
  if (sent_.ended && received_.ended) return;
  const auto now = Clock::now();
  for (Direction* direction : {&sent_, &received_}) {
    if (direction->deadline <= now) {
      direction->deadline = Clock::time_point::max();
      direction->timedOut = true;
      direction->cancelWait.emit(asio::cancellation_type::terminal);
    }
  }
  armWatchdog();
}

// Runs once, in the direction that ends first. A socket whose input is still
// open lingers before it closes, so that what was written to it arrives;
// either way its pending waits end at once, as closing would end them.
void Pair::closeBoth() {
  if (closed_) return;
  closed_ = true;
  if (auto closing = std::move(closing_)) closing();
  closeLingering(std::move(first_), timings_, counters_);
  closeLingering(std::move(second_), timings_, counters_);
  for (Direction* direction : {&sent_, &received_}) {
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
  carried.firstSource = sent_.sourceKey;
  carried.secondSource = received_.sourceKey;
  for (Direction* direction : {&sent_, &received_}) {
    if (direction->throttle) direction->throttle->cancel();
    direction->throttled = false;
    direction->deadline = Clock::time_point::max();
    direction->timedOut = false;
  }
  carry(sent_, carried.sent);
  carry(received_, carried.received);
  return carried;
}

// The written part of a chunk under way counts here; the rest goes on as
// the chunk the new process writes.
void Pair::carry(Direction& direction, CarriedDirection& carried) const {
  carried.count = direction.count;
  if (!direction.writing) return;
  carried.count += static_cast<std::int64_t>(direction.written);
  const std::size_t rest = direction.chunk - direction.written;
  if (direction.buffer) {
    const auto* from = reinterpret_cast<const char*>(direction.buffer.get()) + direction.written;
    carried.pending.assign(from, rest);
  } else {
    carried.pipeRead = direction.kernelPipe.readEnd();
    carried.pipeWrite = direction.kernelPipe.writeEnd();
    carried.pipePending = rest;
  }
}

void Pair::adoptDirection(Direction& direction, const CarriedDirection& carried) {
  direction.count = carried.count;
  if (carried.pipeRead >= 0) {
    direction.kernelPipe.adopt(carried.pipeRead, carried.pipeWrite);
    direction.splicing = true;
    direction.chunk = carried.pipePending;
  } else if (!carried.pending.empty()) {
    direction.buffer = pool_.take();
    std::memcpy(direction.buffer.get(), carried.pending.data(), carried.pending.size());
    direction.chunk = carried.pending.size();
  }
  if (direction.chunk == 0) return;
  direction.writing = true;
  direction.written = 0;
  direction.writeDeadline = Clock::now() + timings_.forwardWrite;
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
  for (Direction* direction : {&sent_, &received_}) {
    direction->ended = true;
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
      ->start(setup.pairRate);
}

void adoptPair(tcp::socket first, tcp::socket second, CarriedPair carried, const PairSetup& setup,
               std::function<void()> closing, std::function<void()> done) {
  makeNonBlocking(first);
  makeNonBlocking(second);
  std::make_shared<Pair>(std::move(first), std::move(second), carried.room, setup,
                         std::move(closing), std::move(done))
      ->adopt(carried, setup.pairRate);
}

}  // namespace relay
