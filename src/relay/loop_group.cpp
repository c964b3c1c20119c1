#include "relay/loop_group.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <thread>

#include "common/log.hpp"
#include "relay/listener.hpp"
#include "runtime/shared_listener.hpp"
#include "runtime/sole_socket.hpp"

namespace relay {

using namespace std::chrono_literals;

namespace {

// The cores this process may run on (taskset, a container's cpuset), not
// every core of the host: more loops than those would only take turns.
unsigned usableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&cores)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

LoopGroup::LoopGroup(unsigned threads) {
  const unsigned count = threads > 0 ? threads : usableCores();
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // A loop makes its reactor's descriptors (epoll, eventfd, timerfd) on
    // first use; make them now, while descriptors are surely available, not
    // on the first connection accepted at a time they may have run out.
    asio::steady_timer makeReactor(loops_.back()->context);
  }
}

// One socket (not one per loop with SO_REUSEPORT) keeps "address already in
// use" for a second relay.
Error LoopGroup::listen(std::string_view addr) {
  tcp::acceptor& listener = first().acceptor;
  if (auto error = openListener(listener, addr)) return error;
  return shareListener();
}

Error LoopGroup::adoptListener(int descriptor) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return Error::fromCode({errno, boost::system::system_category()});
  }
  error_code error;
  first().acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor, error);
  if (error) return Error::fromCode(error);
  return shareListener();
}

// Every other loop accepts through a descriptor of its own.
Error LoopGroup::shareListener() {
  tcp::acceptor& listener = first().acceptor;
  error_code ignored;
  const auto local = listener.local_endpoint(ignored);
  port_ = local.port();
  listenerFd_ = listener.native_handle();
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    const int copy = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Error::fromCode({errno, boost::system::system_category()});
    loops_[i]->acceptor.assign(local.protocol(), copy, ignored);
  }
  for (auto& loop : loops_) {
    if (auto error = wakeOneLoopPerConnection(loop->acceptor)) return Error::fromCode(error);
  }
  return {};
}

void LoopGroup::serve(Accepted accepted) {
  accepted_ = std::move(accepted);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& loop : loops_) keepRunning.push_back(asio::make_work_guard(loop->context));
  for (auto& loop : loops_) startAcceptLoop(*loop);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([loop = loops_[i].get()] { runLoop(loop->context); });
  }
  runLoop(first().context);
  for (auto& thread : threads) thread.join();
}

void LoopGroup::stop() {
  for (auto& loop : loops_) loop->context.stop();
}

void LoopGroup::endAcceptLoops() {
  for (auto& loop : loops_) {
    error_code ignored;
    loop->acceptor.close(ignored);
    loop->context.restart();
    loop->context.poll();
  }
}

// A handler's exception leaves run() on the thread that ran it; the loop
// goes on with every other connection. The coroutines of connections catch
// their own; this catches what the callback-driven parts (a waiting room, a
// forwarding pair) let escape.
void LoopGroup::runLoop(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log::exception("Connection handler failed", std::current_exception());
    }
  }
}

void LoopGroup::startAcceptLoop(Loop& loop) {
  loop.handover.acceptRunning = true;
  asio::co_spawn(loop.context, acceptLoop(loop), [this, &loop](const std::exception_ptr& error) {
    if (!error) return;
    log::exception("Accept loop failed", error);
    startAcceptLoop(loop);
  });
}

// One connection per report of the listener (shared_listener.hpp): the loop
// serves what else is ready between two accepts.
awaitable<void> LoopGroup::acceptLoop(Loop& loop) {
  // Out of descriptors or memory, accepting again at once would only spin and
  // flood the log: back off a little, longer while it lasts.
  constexpr auto firstPause = 5ms;
  constexpr auto longestPause = 1000ms;
  auto pause = std::chrono::milliseconds(firstPause);
  asio::steady_timer pauseTimer(loop.context);
  error_code ignored;
  loop.acceptor.native_non_blocking(true, ignored);
  for (;;) {
    if (!loop.acceptor.is_open() || !accepting_) co_return;  // shutting down, or draining
    if (loop.handover.acceptPaused) {
      loop.handover.acceptRunning = false;
      co_return;
    }
    // The peer's address as the accept reports it: a client that has
    // already reset its connection has no peer address any more.
    auto [error, accepted, peer] = acceptSole(loop.acceptor, loop.context);
    if (error == asio::error::interrupted) continue;
    if (error && error != asio::error::would_block) {
      loop.counters.acceptErrors.add();
      log::printf("Accept error: {}", error.message());
      if (isResourceExhaustion(error)) {
        // The listener stays readable meanwhile: out of epoll, or every poll
        // of the loop would report it.
        stopListenerWakeups(loop.acceptor);
        pauseTimer.expires_after(pause);
        co_await pauseTimer.async_wait(asTuple);
        pause = std::min<std::chrono::milliseconds>(pause * 2, longestPause);
        // A live upgrade's pause that came meanwhile keeps it out.
        if (loop.acceptor.is_open() && !loop.handover.acceptPaused) {
          wakeOneLoopPerConnection(loop.acceptor);
        }
      }
      continue;
    }
    if (!error) {
      pause = firstPause;
      loop.counters.accepted.add();
      loop.timerAnchor.busy();
      accepted_(loop, std::move(accepted), peer);
    }
    co_await waitForConnection(loop.acceptor, asTuple);
  }
}

// The loops share one listening socket: shutting it down here refuses new
// connections at once, before each loop closes its own descriptor.
void LoopGroup::stopAccepting() {
  if (accepting_.exchange(false) && listenerFd_ >= 0) ::shutdown(listenerFd_, SHUT_RDWR);
  for (auto& loop : loops_) {
    asio::post(loop->context, [&acceptor = loop->acceptor] {
      error_code ignored;
      acceptor.close(ignored);
    });
  }
}

void LoopGroup::pauseAccepting(Loop& loop) {
  loop.handover.acceptPaused = true;
  error_code ignored;
  loop.acceptor.cancel(ignored);
  stopListenerWakeups(loop.acceptor);
}

void LoopGroup::resumeAccepting(Loop& loop) {
  loop.handover.acceptPaused = false;
  if (!loop.acceptor.is_open()) return;
  if (auto error = wakeOneLoopPerConnection(loop.acceptor)) {
    log::printf("Accept error: {}", error.message());
  }
  if (!loop.handover.acceptRunning) startAcceptLoop(loop);
}

void LoopGroup::abandonListener() {
  accepting_ = false;
  listenerFd_ = -1;
}

bool LoopGroup::onEachLoop(const std::function<void(Loop&)>& task,
                           std::chrono::milliseconds limit) {
  std::vector<std::future<void>> done;
  for (auto& loop : loops_) {
    auto reached = std::make_shared<std::promise<void>>();
    done.push_back(reached->get_future());
    asio::post(loop->context, [reached, task, &loop = *loop] {
      task(loop);
      reached->set_value();
    });
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  return std::all_of(done.begin(), done.end(), [until](const std::future<void>& loop) {
    return loop.wait_until(until) == std::future_status::ready;
  });
}

void LoopGroup::endPairs() {
  for (auto& loop : loops_) {
    asio::post(loop->context, [&pairs = loop->pairs] { pairs.endAll(); });
  }
}

bool LoopGroup::settle(std::chrono::milliseconds limit) {
  std::vector<std::future<void>> settled;
  for (auto& loop : loops_) {
    auto reached = std::make_shared<std::promise<void>>();
    settled.push_back(reached->get_future());
    asio::post(loop->context, [reached] { reached->set_value(); });
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  return std::all_of(settled.begin(), settled.end(), [until](const std::future<void>& loop) {
    return loop.wait_until(until) == std::future_status::ready;
  });
}

RelayFigures LoopGroup::counted() const {
  RelayFigures sum;
  for (const auto& loop : loops_) sum.add(loop->counters);
  return sum;
}

}  // namespace relay
