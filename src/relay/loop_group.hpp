// The relay's event loops: one io_context per thread, each accepting from the
// one listening socket through a descriptor of its own, so that a connection
// starts on the loop that took it and no hand-over between threads is needed.
// Each loop keeps what only its thread touches: its counters and its list of
// pairs; the group sums the counters for any thread that asks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "relay/counters.hpp"
#include "relay/handshake_slots.hpp"
#include "relay/pipe.hpp"
#include "runtime/asio.hpp"
#include "runtime/timer_anchor.hpp"

namespace relay {

struct Loop {
  asio::io_context context{1};
  LoopCounters counters;
  PairList pairs;
  tcp::acceptor acceptor{context};
  TimerAnchor timerAnchor{context};
  LoopHandover handover;
};

class LoopGroup {
 public:
  // Runs on the loop that accepted the connection; the peer's address as the
  // accept reported it.
  using Accepted = std::function<void(Loop& loop, tcp::socket socket, const tcp::endpoint& peer)>;

  // threads: 0 means one loop per core the process may run on.
  explicit LoopGroup(unsigned threads);
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;
  ~LoopGroup() = default;

  // Opens the listener on "host:port" and gives every loop its descriptor.
  Error listen(std::string_view addr);
  // The port the listener is bound to; remembered at listen, so that any
  // thread may ask after a drain has closed the acceptors.
  std::uint16_t port() const { return port_; }

  // Runs every loop, the first in the calling thread, each handing what it
  // accepts to `accepted`, until stop.
  void serve(Accepted accepted);
  void stop();
  // After stop, before the group and what its handlers use go: lets each
  // accept loop see its listener closed and end while its loop still exists.
  void endAcceptLoops();

  // Any thread: refuses new connections from this moment on; each loop then
  // closes its descriptor of the listener.
  void stopAccepting();
  // Any thread: ends every pair still forwarding, counted as drained.
  void endPairs();
  // Any thread but a loop's: returns once every loop has finished what it was
  // running when called, or when the limit has passed (false).
  bool settle(std::chrono::milliseconds limit);

  // Every loop's counters summed; any thread.
  RelayFigures counted() const;
  Loop& first() { return *loops_.front(); }
  const std::vector<std::unique_ptr<Loop>>& loops() const { return loops_; }

  // Live upgrade. On the loop's thread: its accept loop stops at its next
  // accept (a connection accepted meanwhile is still served) or starts
  // again; the listening socket stays open throughout.
  void pauseAccepting(Loop& loop);
  void resumeAccepting(Loop& loop);
  // Any thread but a loop's: runs task on every loop and waits for all, or
  // for the limit (false).
  bool onEachLoop(const std::function<void(Loop&)>& task, std::chrono::milliseconds limit);
  // The listener's descriptor, for another process to take.
  int listenerDescriptor() const { return listenerFd_; }
  // Once another process has the listener: no drain may shut it down, and
  // each loop (on its thread) closes only its own descriptor.
  void abandonListener();
  // In place of listen: serves a listener another process handed over.
  Error adoptListener(int descriptor);

 private:
  static void runLoop(asio::io_context& context);
  Error shareListener();
  void startAcceptLoop(Loop& loop);
  awaitable<void> acceptLoop(Loop& loop);

  std::vector<std::unique_ptr<Loop>> loops_;
  Accepted accepted_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> listenerFd_{-1};  // the first loop's descriptor, set by listen
  std::atomic<bool> accepting_{true};
};

}  // namespace relay
