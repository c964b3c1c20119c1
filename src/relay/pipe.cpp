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
// Deadlines follow the watchdog pattern: each direction records when its
// pending wait must end, and one timer per pair cancels a wait that has
// overstayed. Nothing is re-armed per chunk.
#include "relay/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

#include "common/log.hpp"

namespace relay {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::size_t largestChunk = 4 * 1024 * 1024;
constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// A read that fills a copy buffer means bulk data: splice from then on. A
// spliced read below it means the burst is over: copy again.
constexpr std::size_t copyBufferSize = 16 * 1024;
// Larger than the default 64 KiB, so that one splice moves more; the pages
// are only taken while data sits in the pipe.
constexpr int pipeCapacity = 256 * 1024;
// Copy buffers a loop keeps for reuse; beyond that they are freed.
constexpr std::size_t pooledBuffers = 32;

std::int64_t wallClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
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
  Direction(const char* directionLabel, tcp::socket& from, tcp::socket& to)
      : label(directionLabel), source(from), destination(to) {}

  const char* label;
  tcp::socket& source;
  tcp::socket& destination;
  std::int64_t count = 0;
  bool splicing = false;
  KernelPipe kernelPipe;
  BufferPool::Buffer buffer;  // holds the chunk read by copy, until written
  // End of the pending wait; max when the direction is not waiting.
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  asio::cancellation_signal cancelWait;
};

struct Transfer {
  std::size_t bytes = 0;
  error_code error;
};

class Pair {
 public:
  Pair(tcp::socket& first, tcp::socket& second, const std::string& room,
       std::atomic<std::int64_t>& total, const Timings& timings)
      : first_(first),
        second_(second),
        room_(room),
        total_(total),
        timings_(timings),
        lastActivity_(wallClockNanos()),
        pool_(asio::use_service<BufferPool>(
            asio::query(first.get_executor(), asio::execution::context))),
        watchdog_(first.get_executor()) {}

  awaitable<void> run() {
    co_await ((copy(sent_) && copy(received_)) || watchdog());
    log::printf("[room {}] relay done: sent={}, received={}", log::escape(room_), sent_.count,
                received_.count);
  }

 private:
  awaitable<void> copy(Direction& direction);
  awaitable<Transfer> readChunk(Direction& direction);
  awaitable<Transfer> writeChunk(Direction& direction, std::size_t size);
  void chooseNextPath(Direction& direction, std::size_t readBytes);
  awaitable<error_code> waitUntilReady(Direction& direction, tcp::socket& socket,
                                       tcp::socket::wait_type type, Clock::duration limit);
  awaitable<void> watchdog();
  void closeBoth();

  tcp::socket& first_;
  tcp::socket& second_;
  const std::string& room_;
  std::atomic<std::int64_t>& total_;
  const Timings& timings_;
  // Both directions run on one thread; the atomic documents the sharing.
  std::atomic<std::int64_t> lastActivity_;
  BufferPool& pool_;
  bool closed_ = false;
  asio::steady_timer watchdog_;
  Direction sent_{"c1->c2", first_, second_};
  Direction received_{"c2->c1", second_, first_};
};

awaitable<void> Pair::copy(Direction& direction) {
  for (;;) {
    const auto [readBytes, readError] = co_await readChunk(direction);
    if (readBytes > 0) {
      lastActivity_.store(wallClockNanos(), std::memory_order_relaxed);
      const auto [written, writeError] = co_await writeChunk(direction, readBytes);
      direction.count += static_cast<std::int64_t>(written);
      total_.fetch_add(static_cast<std::int64_t>(written), std::memory_order_relaxed);
      if (writeError) break;
      chooseNextPath(direction, readBytes);
    }
    if (!readError) continue;
    if (readError == asio::error::timed_out) {
      const auto idle = std::chrono::nanoseconds(wallClockNanos() - lastActivity_.load());
      if (idle < timings_.idleLimit) continue;
      log::printf("[room {}] {} idle timeout (无活动 {:.0f}s, 已转发 {} 字节)", log::escape(room_),
                  direction.label, std::chrono::duration<double>(idle).count(), direction.count);
    } else if (readError != asio::error::eof) {
      log::printf("[room {}] {} read error: {}", log::escape(room_), direction.label,
                  readError.message());
    }
    break;
  }
  closeBoth();
}

// Reads whatever the source has: into the pipe when splicing (up to the
// largest chunk), else into a borrowed copy buffer.
awaitable<Transfer> Pair::readChunk(Direction& direction) {
  for (;;) {
    if (!direction.source.is_open()) co_return Transfer{0, asio::error::bad_descriptor};
    const int source = direction.source.native_handle();
    ssize_t got = -1;
    if (direction.splicing) {
      got = ::splice(source, nullptr, direction.kernelPipe.writeEnd(), nullptr, largestChunk,
                     spliceFlags);
    } else {
      direction.buffer = pool_.take();
      got = ::recv(source, direction.buffer.get(), copyBufferSize, 0);
      if (got <= 0) pool_.give(std::move(direction.buffer));
    }
    if (got > 0) co_return Transfer{static_cast<std::size_t>(got), {}};
    if (got == 0) co_return Transfer{0, asio::error::eof};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return Transfer{0, lastError()};
    if (auto error = co_await waitUntilReady(direction, direction.source, tcp::socket::wait_read,
                                             timings_.forwardRead)) {
      co_return Transfer{0, error};
    }
  }
}

// Writes the chunk just read (from the copy buffer or the pipe), all under
// one deadline.
awaitable<Transfer> Pair::writeChunk(Direction& direction, std::size_t size) {
  const auto deadline = Clock::now() + timings_.forwardWrite;
  std::size_t written = 0;
  while (written < size) {
    if (!direction.destination.is_open()) break;
    const int destination = direction.destination.native_handle();
    const ssize_t moved =
        direction.buffer
            ? ::send(destination, direction.buffer.get() + written, size - written, MSG_NOSIGNAL)
            : ::splice(direction.kernelPipe.readEnd(), nullptr, destination, nullptr,
                       size - written, spliceFlags);
    if (moved > 0) {
      written += static_cast<std::size_t>(moved);
      continue;
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved == 0 || errno != EAGAIN) {
      const error_code error = moved == 0 ? asio::error::broken_pipe : lastError();
      pool_.give(std::move(direction.buffer));
      co_return Transfer{written, error};
    }
    if (auto error = co_await waitUntilReady(direction, direction.destination,
                                             tcp::socket::wait_write, deadline - Clock::now())) {
      pool_.give(std::move(direction.buffer));
      co_return Transfer{written, error};
    }
  }
  pool_.give(std::move(direction.buffer));
  if (written < size) co_return Transfer{written, asio::error::bad_descriptor};
  co_return Transfer{written, {}};
}

// After a chunk has been written in full: bulk data moves to the pipe, a
// trickle back to copying (the pipe is empty now, so it can go).
void Pair::chooseNextPath(Direction& direction, std::size_t readBytes) {
  if (!direction.splicing && readBytes == copyBufferSize) {
    direction.splicing = !direction.kernelPipe.open();  // no pipe to be had: keep copying
  } else if (direction.splicing && readBytes < copyBufferSize) {
    direction.splicing = false;
    direction.kernelPipe.close();
  }
}

awaitable<error_code> Pair::waitUntilReady(Direction& direction, tcp::socket& socket,
                                           tcp::socket::wait_type type, Clock::duration limit) {
  direction.deadline = Clock::now() + limit;
  direction.timedOut = false;
  if (direction.deadline < watchdog_.expiry()) watchdog_.cancel();  // re-arm it earlier
  auto [error] = co_await socket.async_wait(
      type, asio::bind_cancellation_slot(direction.cancelWait.slot(), asTuple));
  direction.deadline = Clock::time_point::max();
  if (direction.timedOut) co_return asio::error::timed_out;
  co_return error;
}

// Cancels each direction's wait once its deadline has passed. Runs until the
// pair's two directions have both ended.
awaitable<void> Pair::watchdog() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    watchdog_.expires_at(std::min(sent_.deadline, received_.deadline));
    co_await watchdog_.async_wait(asTuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    const auto now = Clock::now();
    for (Direction* direction : {&sent_, &received_}) {
      if (direction->deadline <= now) {
        direction->deadline = Clock::time_point::max();
        direction->timedOut = true;
        direction->cancelWait.emit(asio::cancellation_type::terminal);
      }
    }
  }
}

// Runs once, in the direction that ends first; closing makes the other
// direction's pending wait fail at once.
void Pair::closeBoth() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  first_.close(ignored);
  second_.close(ignored);
}

}  // namespace

awaitable<void> pipe(tcp::socket& first, tcp::socket& second, const std::string& room,
                     std::atomic<std::int64_t>& total, const Timings& timings) {
  error_code ignored;
  first.non_blocking(true, ignored);
  second.non_blocking(true, ignored);
  Pair pair(first, second, room, total, timings);
  co_await pair.run();
}

}  // namespace relay
