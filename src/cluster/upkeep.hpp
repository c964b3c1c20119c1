// The upkeep of a cluster's healthy list: which relays there are
// (discovery), which of them answer (health probes), and this relay's own
// address. It runs on two threads of its own, never on the relay's event
// loops: one looks peers and the own address up, the other probes and
// publishes the list.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/discovery.hpp"
#include "cluster/health.hpp"
#include "cluster/peers.hpp"
#include "common/error.hpp"
#include "relay/cluster.hpp"
#include "runtime/timings.hpp"

namespace relay {

// This relay's public address (host:port) detected afresh.
using DetectSelfAddr = std::function<std::pair<std::string, Error>()>;

struct ClusterOptions {
  PeerSource source;
  std::string selfAddr;  // this relay's entry, as entryText spells it
  std::string selfPort;  // given to the addresses of a DNS name's A and AAAA records
  // Empty when the address was given: it is then never checked again.
  DetectSelfAddr detectSelfAddr;
  ClusterTimings timings;
  std::string dnsServers;  // tests: name servers instead of /etc/resolv.conf's
};

class ClusterUpkeep {
 public:
  ClusterUpkeep(std::shared_ptr<Cluster> cluster, ClusterOptions options);
  ClusterUpkeep(const ClusterUpkeep&) = delete;
  ClusterUpkeep& operator=(const ClusterUpkeep&) = delete;
  // Stops the tasks and waits for them.
  ~ClusterUpkeep();

  // Publishes a list of this relay alone, then starts the tasks. Later calls
  // do nothing.
  void Start();
  // Asks the tasks to end and returns at once; a detection of the own
  // address under way still runs to its end.
  void Stop();

  std::string SelfAddr() const;

  struct Counts {
    std::int64_t healthy = 0;    // entries of the healthy list, this relay included
    std::int64_t unhealthy = 0;  // other relays found but not healthy
    std::int64_t discoveryErrors = 0;
  };
  Counts counts() const;

 private:
  void lookupTask(std::stop_token stop);
  void probeTask(std::stop_token stop);
  void discoverPeers(const std::stop_token& stop);
  // Removes the peers whose addresses include one of this relay's own (the
  // relay under another spelling) and returns their entries.
  std::vector<std::string> dropSelfAliases(std::vector<Peer>& peers, const std::string& self,
                                           const std::stop_token& stop);
  void recheckSelfIP();
  // Probes every peer but this relay, or only those not probed before.
  void healthCheck(const std::vector<Peer>& peers, const std::string& self, bool onlyNew,
                   const std::stop_token& stop);
  void publish(const std::vector<Peer>& peers, const std::string& self);

  const std::shared_ptr<Cluster> cluster_;
  const ClusterOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  // Guarded by mutex_.
  std::string selfAddr_;
  std::vector<Peer> peers_;
  bool peersChanged_ = false;
  std::map<std::string, PeerHealth> health_;
  std::vector<std::string> published_;
  std::int64_t discoveryErrors_ = 0;
  bool started_ = false;

  // Touched by the lookup task only.
  bool srvSeen_ = false;
  bool discoveryFailing_ = false;
  bool selfMissing_ = false;
  bool selfCheckFailing_ = false;
  bool rediscoverSoon_ = false;
  std::vector<std::string> selfAliases_;

  // Last, so they end before the state they use goes.
  std::jthread lookupThread_;
  std::jthread probeThread_;
};

}  // namespace relay
