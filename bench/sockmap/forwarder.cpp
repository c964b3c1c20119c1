// A forwarder without a handshake, for comparing the two forwarding paths
// with relay-loadgen --raw: every connection accepted on LISTEN is paired
// with a new connection to TARGET, and the pair is forwarded either in the
// kernel (a sockmap program) or by the relay's own user-space pair.
//
//   relay-bench-forward kernel|user LISTEN_HOST:PORT TARGET_HOST:PORT [LOOPS]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel_forwarding.hpp"
#include "relay/pipe.hpp"
#include "runtime/asio.hpp"

namespace {

using namespace relay;
using namespace std::chrono_literals;

tcp::endpoint endpointOf(const std::string& text) {
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)),
          static_cast<unsigned short>(std::stoul(text.substr(colon + 1)))};
}

// One event loop with what a pair of the relay takes from its loop.
struct Loop {
  asio::io_context io{1};
  Timings timings;
  LoopCounters counters;
  PairList pairs;
};

struct KernelPair {
  tcp::socket first, second;
  KernelForwarding::PairId id = KernelForwarding::noPair;
  bool ended = false;
};

// Waits for one side of a kernel-forwarded pair to turn readable: its end
// (end of stream or an error) ends the pair; bytes mean it was held while
// its partner was full, and it is handed over again.
awaitable<void> watch(KernelForwarding& kernel, std::shared_ptr<KernelPair> pair,
                      tcp::socket& side) {
  asio::steady_timer pause(side.get_executor());
  while (!pair->ended) {
    auto [waitError] = co_await side.async_wait(tcp::socket::wait_read, asTuple);
    if (waitError || pair->ended) break;
    char byte = 0;
    const ssize_t peeked = ::recv(side.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN)) break;
    if (peeked < 0) continue;
    Error error;
    while ((error = kernel.resume(pair->id)) &&
           error.code() == std::errc::resource_unavailable_try_again) {
      pause.expires_after(1ms);
      co_await pause.async_wait(asTuple);
    }
    if (error) break;
  }
  if (pair->ended) co_return;
  pair->ended = true;
  kernel.remove(pair->id);
  error_code ignored;
  pair->first.close(ignored);
  pair->second.close(ignored);
}

awaitable<void> serve(tcp::acceptor& acceptor, std::vector<std::unique_ptr<Loop>>& loops,
                      tcp::endpoint target, KernelForwarding* kernel) {
  for (std::size_t next = 0;; ++next) {
    Loop& loop = *loops[next % loops.size()];
    auto [acceptError, first] = co_await acceptor.async_accept(loop.io, asTuple);
    if (acceptError) continue;
    tcp::socket second(loop.io);
    auto [connectError] = co_await second.async_connect(target, asTuple);
    if (connectError) continue;
    first.set_option(tcp::no_delay(true));
    second.set_option(tcp::no_delay(true));
    if (!kernel) {
      // A pair starts on its own loop's thread.
      asio::post(loop.io, [&loop, first = std::move(first), second = std::move(second)]() mutable {
        const PairSetup setup{&loop.timings, &loop.counters, &loop.pairs};
        pipe(
            std::move(first), std::move(second), "bench", setup, [] {}, [] {});
      });
      continue;
    }
    auto pair = std::make_shared<KernelPair>(KernelPair{std::move(first), std::move(second)});
    auto [id, error] = kernel->add(pair->first.native_handle(), pair->second.native_handle());
    if (id == KernelForwarding::noPair) {
      std::fprintf(stderr, "relay-bench-forward: %s\n", error.message().c_str());
      continue;
    }
    pair->id = id;
    asio::co_spawn(loop.io, watch(*kernel, pair, pair->first), asio::detached);
    asio::co_spawn(loop.io, watch(*kernel, pair, pair->second), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 4 || argc > 5 || (mode != "kernel" && mode != "user")) {
    std::fprintf(
        stderr,
        "usage: relay-bench-forward kernel|user LISTEN_HOST:PORT TARGET_HOST:PORT [LOOPS]\n");
    return 2;
  }
  std::unique_ptr<KernelForwarding> kernel;
  if (mode == "kernel") {
    Error error;
    std::tie(kernel, error) = KernelForwarding::load({});
    if (error) {
      std::fprintf(stderr, "relay-bench-forward: %s\n", error.message().c_str());
      return 1;
    }
  }
  // The kernel path keeps the loop for ends and holds only: one loop.
  const unsigned loopCount =
      kernel ? 1 : (argc == 5 ? static_cast<unsigned>(std::stoul(argv[4])) : 2);
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < loopCount; ++i) loops.push_back(std::make_unique<Loop>());
  tcp::acceptor acceptor(loops[0]->io, endpointOf(argv[2]));
  asio::co_spawn(loops[0]->io, serve(acceptor, loops, endpointOf(argv[3]), kernel.get()),
                 asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < loopCount; ++i) {
    threads.emplace_back([&loop = *loops[i]] {
      auto work = asio::make_work_guard(loop.io);
      loop.io.run();
    });
  }
  loops[0]->io.run();
  for (auto& thread : threads) thread.join();
  return 0;
}
