// The operator's HTTP endpoint, on a listener and a thread of its own so that
// nothing it serves can hold up relaying:
//   GET /metrics  the registry's exposition text
//   GET /healthz  200 "ok" while the relay accepts, 503 "draining" after
//   GET /livez    200 "live" while the relay's event loops answer a probe
//                 within the liveness time, 503 "stalled" otherwise
//   GET /readyz   200 "ready" while a new pair can be taken, otherwise 503
//                 and the reason (see Readiness)
//   anything else 404; HEAD answers as GET would, without the body.
// A request must arrive whole within the request time and fit in a few KiB;
// otherwise the connection is answered 400 or closed. A connection lives at
// most its lifetime however busy it is, and only a few are served at once, so
// that scrapers cannot take the descriptors the relay's clients need, and
// fewer from any one source address, so that one client holding connections
// open cannot keep the probes of another out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "metrics/readiness.hpp"
#include "metrics/registry.hpp"
#include "runtime/asio.hpp"

namespace relay::metrics {

using namespace std::chrono_literals;

struct EndpointTimings {
  // From the start of a request (or of waiting for the next one on a kept
  // connection) until it has been read whole.
  std::chrono::milliseconds request = 10s;
  // From the accept until the connection is closed, requests or not.
  std::chrono::milliseconds lifetime = 60s;
  // How long /livez waits for the relay's event loops. The endpoint's thread
  // waits with it, so other requests wait too while the relay is stuck.
  std::chrono::milliseconds liveness = 1s;
};

// What the endpoint asks of the relay it watches.
struct Probes {
  // Whether the relay's event loops each run a posted task within the
  // limit; blocks at most that long. None: live while the endpoint answers.
  std::function<bool(std::chrono::milliseconds limit)> live;
  // None: ready until a drain begins.
  std::shared_ptr<Readiness> readiness;
};

// The largest request accepted, headers included.
inline constexpr std::size_t requestLimit = 4096;

// Connections served at once; one more is accepted and closed at once.
inline constexpr std::size_t connectionsAtOnce = 16;

// Connections served at once from one source address; one more from it is
// accepted and closed at once.
inline constexpr std::size_t connectionsPerSource = 4;

// The connections being served, in all and by source address (a source
// without one has no entry).
struct Seats {
  std::size_t taken = 0;
  std::map<asio::ip::address, std::size_t> bySource;
};

// The most descriptors the endpoint holds: its connections, one accepted
// over the limit on its way to being closed, the listener, and its event
// loop's three (epoll, its wake-up and its timer).
inline constexpr std::size_t descriptorsAtMost = connectionsAtOnce + 5;

class Endpoint {
 public:
  explicit Endpoint(const Registry& registry, EndpointTimings timings = {}, Probes probes = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Opens the listener on host:port (an empty host serves every address).
  Error listen(std::string_view addr);
  // Serves on fd, a listening TCP socket this process was given (by the
  // process it takes over from), in place of listen. The endpoint owns fd
  // from now on, whatever the outcome.
  Error adopt(int fd);
  // Serves on the endpoint's own thread until stop or destruction.
  void start();
  // Stops serving and waits for the thread; the listener stays open, so
  // that a process holding the same socket goes on accepting from it.
  void stop();

  // The listener's descriptor, still the endpoint's: for a process taking
  // over, which gets its own copy of it.
  int listenerDescriptor() { return acceptor_.native_handle(); }

  // /healthz and /readyz answer 503 from now on.
  void setDraining() { readiness_->setDraining(); }

  std::uint16_t port() const;

 private:
  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket socket, asio::ip::address source);

  const Registry& registry_;
  const EndpointTimings timings_;
  const std::function<bool(std::chrono::milliseconds)> live_;
  const std::shared_ptr<Readiness> readiness_;
  Seats seats_;  // on the endpoint's thread only
  asio::io_context context_{1};
  tcp::acceptor acceptor_{context_};
  std::thread thread_;
};

}  // namespace relay::metrics
