// The relay server: listener, handshake, room table, pairing and forwarding.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "policy/admission.hpp"
#include "policy/budget.hpp"
#include "policy/rate.hpp"
#include "relay/counters.hpp"
#include "relay/proxy_header.hpp"
#include "runtime/timings.hpp"

namespace relay {

class Cluster;

struct ServerConfig {
  ServerConfig() = default;
  explicit ServerConfig(Timings timingValues, unsigned threadCount = 0)
      : timings(timingValues), threads(threadCount) {}

  Timings timings;
  // Event loops (one thread each) that serve connections; 0 means one per
  // core the process may run on.
  unsigned threads = 0;
  AdmissionLimits limits;  // none by default
  RateLimits rates;        // none by default
  // The transfer budget every pair charges and every room request heeds;
  // none by default.
  std::shared_ptr<Budget> budget;
  // Balancers whose connections begin with a PROXY header naming the client;
  // none by default.
  ProxySources proxySources;
};

class Server {
 public:
  virtual ~Server() = default;

  // Opens the listener on the configured address and serves for the rest of
  // the process. Returns only when the listener cannot be opened, with
  // "listen: " in front of the cause.
  virtual Error Run() = 0;

  // Run in two halves, for embedding: listen opens the listener and logs
  // that it listens; serve runs the event loops, each accepting from the
  // listener, the first in the calling thread, until shutdown.
  virtual Error listen() = 0;
  virtual void serve() = 0;

  // Stops serving and ends every connection; serve returns. The program never
  // calls it (a server lives as long as its process); tests and fuzzers do.
  virtual void shutdown() = 0;

  // The port the listener is bound to (useful when the address asks for port 0).
  virtual std::uint16_t port() const = 0;

  // The pairs forwarding now and the bytes forwarded so far: figures()'s
  // pairsActive and bytes, from the one computation.
  virtual std::pair<std::int64_t, std::int64_t> Stats() const = 0;

  // Every counter summed over the event loops, with the gauges; any thread.
  virtual RelayFigures figures() const = 0;

  // The first step of a graceful stop, from any thread: closes the listener
  // at once and every waiting first client's connection; a handshake still
  // under way is refused a room. Pairs forwarding go on.
  virtual void drain() = 0;
  // Ends every pair still forwarding, counted as drained; any thread.
  virtual void endPairs() = 0;
  // Returns once every event loop has finished what it was running when
  // called (a pair that has just left the figures has logged its done line
  // too), or when the limit has passed; any thread but a loop's. False on
  // the limit.
  virtual bool settle(std::chrono::milliseconds limit) = 0;

  // Live upgrade, in the old process, from any thread but a loop's while
  // serve() runs in another: stops accepting (the listening socket stays
  // open), freezes every handshake under way, waiting room and pair, and
  // sends them with their descriptors and the listener over `channel` (a
  // connected AF_UNIX SOCK_SEQPACKET socket). Returns no error once the new
  // process has confirmed that it took everything: from then on this server
  // touches none of those connections again, and serve() returns. On an
  // error (the new process failed, went away or did not answer within
  // `limit`) everything resumes as if nothing had happened. With `serving`,
  // the listener stays open here until it returns: no error and the
  // listener goes as above; an error (the new process has gone since) and
  // this server accepts again and returns it, the connections handed over
  // being lost.
  virtual Error handOver(int channel, std::chrono::milliseconds limit,
                         const std::function<Error()>& serving = {}) = 0;
  // Live upgrade, in the new process, in place of listen(): receives the
  // listener and every connection over `channel`, confirms, and logs
  // "Upgrade: took over from PID <old>: <R> waiting rooms, <P> pairs, <H>
  // handshakes". Then serve() as usual. On an error nothing was confirmed,
  // nothing received is touched, and the old process resumes.
  virtual Error takeOver(int channel, std::int64_t oldPid) = 0;

  // Set before Run. An empty password asks for none; no cluster means
  // assignment requests are not supported.
  virtual void setPassword(std::string password) = 0;
  virtual void setCluster(std::shared_ptr<Cluster> cluster) = 0;
};

std::unique_ptr<Server> NewServer(std::string addr, ServerConfig config = {});

}  // namespace relay
