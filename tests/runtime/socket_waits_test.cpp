// Waits queued on a socket's epoll registration as it is, a listener shared
// by loops that are woken one per connection, and the timer anchor that
// must let an idle loop sleep. Real loopback sockets and real loops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/edge_wait.hpp"
#include "runtime/shared_listener.hpp"
#include "runtime/sole_socket.hpp"
#include "runtime/timer_anchor.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;

// The near end is non-blocking, as the waits are made on it; the far end stays blocking, so plain
// writes and reads drive it.
struct ConnectedPair {
  tcp::socket near;
  tcp::socket far;
};

ConnectedPair connectedPair(asio::io_context& io) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket far(io);
  // A loopback connect completes once the kernel queues the connection on the listener, so one
  // thread can connect first and accept afterwards.
  far.connect(listener.local_endpoint());
  tcp::socket near = listener.accept();
  near.non_blocking(true);
  return {std::move(near), std::move(far)};
}

// Establishes what a wait needs to start from: a read that found nothing. It takes a byte if one
// is there, and returns false at end of stream too, where recv gives 0 rather than an error.
bool readWouldBlock(tcp::socket& socket) {
  char byte = 0;
  return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// A loop that ran out of work stays stopped until restarted.
void runReady(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs the loop until the wait has ended.
error_code outcome(asio::io_context& io, const std::optional<error_code>& ended) {
  // The handler sets ended from inside run_one(), hence the reference. A result left over from an
  // earlier wait would return at once, so callers reset it first.
  io.restart();
  while (!ended) io.run_one();
  return *ended;
}

TEST(WaitAfterWouldBlock, EndsWhenTheSocketTurnsReadyAndNotBefore) {
  asio::io_context io;
  auto [near, far] = connectedPair(io);
  ASSERT_TRUE(readWouldBlock(near));
  std::optional<error_code> ended;
  asyncWaitAfterWouldBlock(near, tcp::socket::wait_read, [&](error_code error) { ended = error; });
  runReady(io);
  EXPECT_FALSE(ended) << "nothing has arrived";
  asio::write(far, asio::buffer("x", 1));
  EXPECT_EQ(outcome(io, ended), error_code());

  // Writable: the send buffer filled until the kernel refuses more.
  std::vector<char> chunk(64 * 1024);
  // Nobody reads the far end yet, so its receive buffer and this send buffer both fill, and send
  // fails with EAGAIN.
  while (::send(near.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ended.reset();
  asyncWaitAfterWouldBlock(near, tcp::socket::wait_write, [&](error_code error) { ended = error; });
  runReady(io);
  EXPECT_FALSE(ended) << "the peer has read nothing";
  // Draining needs its own thread, because this one blocks in the loop until the wait ends.
  std::thread reader([&far] {
    std::vector<char> sink(1 << 20);
    error_code error;
    while (far.read_some(asio::buffer(sink), error) > 0) {
    }
  });
  EXPECT_EQ(outcome(io, ended), error_code());
  // Closing must come before the join: it makes the reader's read_some return 0, with end of
  // stream or a reset, and that is what ends its loop.
  near.close();
  reader.join();
}

TEST(WaitAfterWouldBlock, EndsAbortedWhenCancelledOrClosed) {
  asio::io_context io;
  auto [near, far] = connectedPair(io);
  ASSERT_TRUE(readWouldBlock(near));

  asio::cancellation_signal signal;
  std::optional<error_code> ended;
  asyncWaitAfterWouldBlock(
      near, tcp::socket::wait_read,
      asio::bind_cancellation_slot(signal.slot(), [&](error_code error) { ended = error; }));
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(outcome(io, ended), asio::error::operation_aborted);

  // By key: the other wait on the same socket waits on.
  std::optional<error_code> kept;
  // Only the addresses of these two serve as keys, so they must differ and their values do not
  // matter.
  int cancelledKey = 0;
  int keptKey = 0;
  ended.reset();
  asyncWaitAfterWouldBlock(near, tcp::socket::wait_read, &cancelledKey,
                           [&](error_code error) { ended = error; });
  asyncWaitAfterWouldBlock(near, tcp::socket::wait_read, &keptKey,
                           [&](error_code error) { kept = error; });
  cancelWaitAfterWouldBlock(near, tcp::socket::wait_read, &cancelledKey);
  EXPECT_EQ(outcome(io, ended), asio::error::operation_aborted);
  EXPECT_FALSE(kept);
  asio::write(far, asio::buffer("x", 1));
  EXPECT_EQ(outcome(io, kept), error_code());
  char byte = 0;
  // Takes the byte that ended the kept wait, so that the next wait again starts from an empty
  // socket.
  ASSERT_EQ(near.read_some(asio::buffer(&byte, 1)), 1U);
  ASSERT_TRUE(readWouldBlock(near));

  ended.reset();
  asyncWaitAfterWouldBlock(near, tcp::socket::wait_read, [&](error_code error) { ended = error; });
  near.close();
  EXPECT_EQ(outcome(io, ended), asio::error::operation_aborted);

  ended.reset();
  asyncWaitAfterWouldBlock(near, tcp::socket::wait_read, [&](error_code error) { ended = error; });
  EXPECT_TRUE(outcome(io, ended)) << "a closed socket cannot be waited for";
}

// Loops that each accept one connection per report, as the relay's do, from
// their own descriptor of one listener.
class SharedListenerTest : public testing::Test {
 protected:
  // The count is atomic because the test thread polls it while the loop's thread adds to it. The
  // sockets are touched by the loop's thread alone while it runs.
  struct AcceptingLoop {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::atomic<int> accepted{0};
    std::vector<tcp::socket> kept;
  };

  void SetUp() override {
    first.acceptor = tcp::acceptor(first.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    first.acceptor.non_blocking(true);
    // The copy refers to the same open listener, so both loops draw on one queue of connections
    // and share the non-blocking flag set above. Each acceptor owns and closes its own descriptor.
    const int copy = ::fcntl(first.acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    second.acceptor.assign(tcp::v4(), copy);
    for (auto* loop : {&first, &second}) ASSERT_FALSE(wakeOneLoopPerConnection(loop->acceptor));
  }

  // The threads use the fixture's members, so they must be joined before those are destroyed. The
  // work guards keep run() from returning by itself, hence the stop first.
  void TearDown() override {
    for (auto* loop : {&first, &second}) loop->io.stop();
    for (auto& thread : threads) thread.join();
  }

  // Tries one accept, then waits again whether or not it got a connection. The first call normally
  // finds the queue empty and just arms the wait; a wait that ends with an error ends the chain.
  void accept(AcceptingLoop& loop) {
    auto [error, socket, peer] = acceptSole(loop.acceptor, loop.io);
    if (!error) {
      loop.kept.push_back(std::move(socket));
      ++loop.accepted;
    }
    waitForConnection(loop.acceptor, [this, &loop](error_code waited) {
      if (!waited) accept(loop);
    });
  }

  void run(AcceptingLoop& loop) {
    asio::post(loop.io, [this, &loop] { accept(loop); });
    threads.emplace_back([&loop] {
      auto busy = asio::make_work_guard(loop.io);
      loop.io.run();
    });
  }

  // Connects `count` clients, each once the one before has been accepted.
  std::vector<tcp::socket> connectOneByOne(int count) {
    std::vector<tcp::socket> clients;
    const auto target = first.acceptor.local_endpoint();
    for (int i = 0; i < count; ++i) {
      // Read before connecting: a loop could accept the connection at once, and a count taken
      // after that would never be seen to change.
      const int before = first.accepted + second.accepted;
      clients.emplace_back(client);
      clients.back().connect(target);
      while (first.accepted + second.accepted == before) std::this_thread::yield();
    }
    return clients;
  }

  AcceptingLoop first;
  AcceptingLoop second;
  asio::io_context client;
  std::vector<std::thread> threads;
};

TEST_F(SharedListenerTest, EveryConnectionIsAcceptedOnceByOneOfTheLoops) {
  run(first);
  run(second);
  const auto target = first.acceptor.local_endpoint();
  std::vector<tcp::socket> clients;
  constexpr int burst = 200;
  for (int i = 0; i < burst; ++i) {
    clients.emplace_back(client);
    clients.back().connect(target);
  }
  while (first.accepted + second.accepted < burst) std::this_thread::yield();
  // The wait above ends at 200 or more, so equality here rules out a connection counted twice. How
  // the loops share them is left open.
  EXPECT_EQ(first.accepted + second.accepted, burst);
}

TEST_F(SharedListenerTest, ALoopThatStoppedItsWakeupsLeavesEveryConnectionToTheOthers) {
  run(first);
  run(second);
  std::promise<void> stopped;
  // Posted behind the first accept, so that loop has already armed its wait when it is told to
  // stop. Waiting for the promise keeps any client from connecting before then.
  asio::post(first.io, [this, &stopped] {
    stopListenerWakeups(first.acceptor);
    stopped.set_value();
  });
  stopped.get_future().wait();
  connectOneByOne(50);
  EXPECT_EQ(first.accepted, 0);
  EXPECT_EQ(second.accepted, 50);
}

TEST(TimerAnchorTest, KeepsTheLoopAwakeOnlyWhileConnectionsCome) {
  asio::io_context io;
  TimerAnchor anchor(io, 1ms);
  int ticks = 0;
  // Busy for ten periods, then idle: run() returns once the anchor lets go.
  std::function<void()> connection = [&] {
    anchor.busy();
    // The direct call makes the first tick and nine timers bring the rest. The tenth starts no
    // timer, leaving only the anchor to hold run(); an anchor that never let go would hang the
    // test here.
    if (++ticks == 10) return;
    auto later = std::make_shared<asio::steady_timer>(io, 1ms);
    // The handler holds the timer's own pointer, which keeps the timer alive until it has fired.
    later->async_wait([later, &connection](error_code) { connection(); });
  };
  connection();
  io.run();
  EXPECT_EQ(ticks, 10);
}

}  // namespace
}  // namespace relay
