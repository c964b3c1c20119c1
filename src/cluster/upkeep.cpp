/*
 * Keeps the healthy list current with two threads that meet in the members guarded by mutex_. The
 * lookup thread finds the peers, drops other spellings of this relay and rechecks the own address;
 * a change in either sets peersChanged_ and wakes the probe thread. That thread copies the shared
 * state, probes without holding the lock, and passes a list to cluster_ when it differs from the
 * last one published. A failed lookup leaves the earlier peers in place.
 */
#include "cluster/upkeep.hpp"

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "common/text.hpp"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> entriesOf(const std::vector<Peer>& peers) {
  std::vector<std::string> entries;
  for (const auto& peer : peers) entries.push_back(peer.entry);
  return entries;
}

std::string sourceText(const PeerSource& source, const std::string& port) {
  if (source.name.empty()) return fmt::format("the list {}", listText(source.entries));
  return fmt::format("DNS name {} (SRV _relay._tcp.{}, else A/AAAA with port {})", source.name,
                     source.name, port);
}

}  // namespace

// selfAddr_ copies from options_, not from the moved-from parameter; this relies on options_ being
// declared first.
ClusterUpkeep::ClusterUpkeep(std::shared_ptr<Cluster> cluster, ClusterOptions options)
    : cluster_(std::move(cluster)), options_(std::move(options)), selfAddr_(options_.selfAddr) {}

// Stop only asks. The waiting is done by the jthread members, which join as they are destroyed;
// asking both first lets them wind down side by side.
ClusterUpkeep::~ClusterUpkeep() { Stop(); }

void ClusterUpkeep::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  log::printf("[cluster] this relay is {}; peers from {}", options_.selfAddr,
              sourceText(options_.source, options_.selfPort));
  // Must come before the threads start: from then on only the probe thread publishes, so two calls
  // of publish never overlap. published_ is still empty here, so this list always reaches
  // cluster_.
  publish({}, options_.selfAddr);
  lookupThread_ = std::jthread([this](std::stop_token stop) { lookupTask(stop); });
  probeThread_ = std::jthread([this](std::stop_token stop) { probeTask(stop); });
}

// Before Start both threads are empty, and request_stop on them does nothing.
void ClusterUpkeep::Stop() {
  lookupThread_.request_stop();
  probeThread_.request_stop();
}

std::string ClusterUpkeep::SelfAddr() const {
  std::lock_guard lock(mutex_);
  return selfAddr_;
}

ClusterUpkeep::Counts ClusterUpkeep::counts() const {
  std::lock_guard lock(mutex_);
  Counts counts;
  counts.healthy = static_cast<std::int64_t>(published_.size());
  for (const auto& peer : peers_) {
    if (peer.entry == selfAddr_) continue;
    const auto it = health_.find(peer.entry);
    // A peer not probed yet, or still unknown after one failure, counts as unhealthy here.
    if (it == health_.end() || it->second.state != PeerState::healthy) ++counts.unhealthy;
  }
  counts.discoveryErrors = discoveryErrors_;
  return counts;
}

void ClusterUpkeep::lookupTask(std::stop_token stop) {
  const auto& timings = options_.timings;
  // The first lookup is due at once, while the own address, already known at the start, waits a
  // full period.
  auto nextDiscovery = Clock::now();
  auto nextSelfCheck = Clock::now() + timings.selfAddrCheck;
  while (!stop.stop_requested()) {
    if (Clock::now() >= nextDiscovery) {
      discoverPeers(stop);
      nextDiscovery = Clock::now() + timings.rediscover;
    }
    if (options_.detectSelfAddr && Clock::now() >= nextSelfCheck) {
      recheckSelfIP();
      nextSelfCheck = Clock::now() + timings.selfAddrCheck;
    }
    // A changed own address brings the lookup forward: the wait below returns at once and the next
    // pass discovers.
    if (std::exchange(rediscoverSoon_, false)) nextDiscovery = Clock::now();
    auto until = nextDiscovery;
    if (options_.detectSelfAddr) until = std::min(until, nextSelfCheck);
    std::unique_lock lock(mutex_);
    // The predicate is never true, so a notify_all meant for the probe thread does not end this
    // wait; only the deadline or a stop does.
    wake_.wait_until(lock, stop, until, [] { return false; });
  }
}

void ClusterUpkeep::discoverPeers(const std::stop_token& stop) {
  auto [found, error] = relay::discoverPeers(options_.source, options_.selfPort,
                                             {srvSeen_, options_.dnsServers}, stop);
  // A stopped lookup also returns an error; leaving here keeps it out of the error count and the
  // log.
  if (stop.stop_requested()) return;
  if (error) {
    std::size_t kept = 0;
    {
      std::lock_guard lock(mutex_);
      ++discoveryErrors_;
      kept = peers_.size();
    }
    if (!discoveryFailing_) {
      log::printf("[cluster] discovery failed: {}; keeping {} peers", error.message(), kept);
    }
    discoveryFailing_ = true;
    return;
  }
  if (discoveryFailing_) log::write("[cluster] discovery works again");
  discoveryFailing_ = false;
  // Set only after a success, so that failed rounds do not forget that SRV records were in use.
  srvSeen_ = found.origin == PeerOrigin::srv;
  if (found.peersLeftOut > 0 || found.addressesLeftOut > 0) {
    log::printf(
        "[cluster] discovery answer cut: {} peers left out (at most {} kept), {} addresses left "
        "out (at most {} per peer)",
        found.peersLeftOut, peersAtMost, found.addressesLeftOut, addressesPerPeerAtMost);
  }

  // Read once, so that the alias check, the comparison and the log lines of this round all use the
  // same address.
  const std::string self = SelfAddr();
  const auto aliases = dropSelfAliases(found.peers, self, stop);
  if (stop.stop_requested()) return;
  const auto entries = entriesOf(found.peers);
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = entries != entriesOf(peers_);
    // Wider than changed: a peer with the same entry but new addresses is stored too, without a
    // log line. The early round it triggers skips peers already probed, so the new addresses are
    // first tried in the next full round.
    if (found.peers != peers_) {
      peers_ = std::move(found.peers);
      peersChanged_ = true;
      wake_.notify_all();
    }
  }
  if (changed) log::printf("[cluster] peers found: {}", listText(entries));
  if (aliases != selfAliases_) {
    for (const auto& alias : aliases) {
      log::printf("[cluster] peer {} is this relay ({}): not probed, not handed out", alias, self);
    }
    selfAliases_ = aliases;
  }
  // An alias counts as being found, since it is this relay under another name.
  const bool missing =
      aliases.empty() && std::find(entries.begin(), entries.end(), self) == entries.end();
  if (missing && !selfMissing_) {
    log::printf("[cluster] this relay ({}) is not among the peers found", self);
  }
  selfMissing_ = missing;
}

std::vector<std::string> ClusterUpkeep::dropSelfAliases(std::vector<Peer>& peers,
                                                        const std::string& self,
                                                        const std::stop_token& stop) {
  // The own entry resolved as a peer's would be: a name or an address.
  auto [own, error] = relay::discoverPeers(PeerSource{"", {self}}, options_.selfPort,
                                           {false, options_.dnsServers}, stop);
  // If the own entry cannot be looked up, nothing is dropped.
  if (error || own.peers.empty()) return {};
  const auto& ownAddresses = own.peers.front().addresses;
  // Endpoints compare by address and port, so another relay on the same host with a different port
  // stays a peer.
  const auto isOwn = [&ownAddresses](const tcp::endpoint& address) {
    return std::find(ownAddresses.begin(), ownAddresses.end(), address) != ownAddresses.end();
  };
  std::vector<std::string> aliases;
  std::erase_if(peers, [&](const Peer& peer) {
    // The entry spelled exactly like self stays in the list; healthCheck and counts skip it by
    // comparing strings. A peer without addresses matches nothing and stays too.
    if (peer.entry == self || std::none_of(peer.addresses.begin(), peer.addresses.end(), isOwn))
      return false;
    aliases.push_back(peer.entry);
    return true;
  });
  return aliases;
}

void ClusterUpkeep::recheckSelfIP() {
  auto [detected, error] = options_.detectSelfAddr();
  std::string addr;
  // Brought to the common spelling first, or the comparison with selfAddr_ below could report a
  // change that is none.
  if (!error) std::tie(addr, error) = entryText(detected);
  if (error) {
    if (!selfCheckFailing_)
      log::printf("[cluster] public address check failed: {}", error.message());
    selfCheckFailing_ = true;
    return;
  }
  selfCheckFailing_ = false;
  std::string old;
  {
    std::lock_guard lock(mutex_);
    if (addr == selfAddr_) return;
    old = std::exchange(selfAddr_, addr);
    // The peers are the same, but the probe thread must wake to publish the list with the new
    // address in it.
    peersChanged_ = true;
    wake_.notify_all();
  }
  rediscoverSoon_ = true;  // which peers are this relay under another spelling may differ now
  log::printf("[cluster] public address changed: {} \u2192 {}", old, addr);
}

void ClusterUpkeep::probeTask(std::stop_token stop) {
  auto nextRound = Clock::now();
  while (!stop.stop_requested()) {
    std::vector<Peer> peers;
    std::string self;
    bool fullRound = false;
    {
      std::unique_lock lock(mutex_);
      // The flag outlives a busy round: a change made while probes run makes this wait return at
      // once.
      wake_.wait_until(lock, stop, nextRound, [this] { return peersChanged_; });
      if (stop.stop_requested()) return;
      fullRound = Clock::now() >= nextRound;
      // Cleared under the same lock as the copy, so a later change sets it again and is not lost.
      peersChanged_ = false;
      peers = peers_;
      self = selfAddr_;
    }
    healthCheck(peers, self, !fullRound, stop);
    if (stop.stop_requested()) return;
    publish(peers, self);
    // Counted from the planned start, not from the end of the probes. With a period of 10 s, a
    // round planned at 0 and done at 4 is followed at 10; one done at 25 is followed at 25,
    // without making up for those missed. An early round leaves the plan alone.
    if (fullRound) nextRound = std::max(nextRound + options_.timings.probePeriod, Clock::now());
  }
}

void ClusterUpkeep::healthCheck(const std::vector<Peer>& peers, const std::string& self,
                                bool onlyNew, const std::stop_token& stop) {
  std::map<std::string, PeerHealth> health;
  {
    std::lock_guard lock(mutex_);
    // Probing works on a copy so that mutex_ is free while probeAll blocks. Only this thread
    // writes health_, so the copy does not go stale.
    health = health_;
  }
  std::vector<const Peer*> probed;
  std::vector<std::vector<tcp::endpoint>> targets;
  std::map<std::string, PeerHealth> kept;  // peers no longer found are forgotten
  for (const auto& peer : peers) {
    if (peer.entry == self) continue;
    const auto known = health.find(peer.entry);
    if (known != health.end()) kept.insert(*known);
    // Already in kept, so a known peer carries its state through an early round unprobed.
    if (onlyNew && known != health.end()) continue;
    probed.push_back(&peer);
    targets.push_back(peer.addresses);
  }
  const auto results = probeAll(targets, options_.timings.probeConnect, stop);
  // After a stop, unfinished targets hold the error "stopped", which must not be counted as
  // failures.
  if (stop.stop_requested()) return;
  for (std::size_t i = 0; i < probed.size(); ++i) {
    const auto& entry = probed[i]->entry;
    // A new peer starts here as unknown with 0 failures. One failed probe leaves it unknown with
    // 1, a second makes it unhealthy; a healthy peer likewise survives one failure.
    const auto before = kept[entry];
    const auto after = afterProbe(before, !results[i]);
    kept[entry] = after;
    if (after.state == before.state) continue;
    if (after.state == PeerState::healthy) log::printf("[cluster] peer {} is healthy", entry);
    if (after.state == PeerState::unhealthy) {
      log::printf("[cluster] peer {} is unhealthy: {}", entry, results[i].message());
    }
  }
  std::lock_guard lock(mutex_);
  health_ = std::move(kept);
}

void ClusterUpkeep::publish(const std::vector<Peer>& peers, const std::string& self) {
  std::vector<std::string> list{self};
  {
    std::lock_guard lock(mutex_);
    for (const auto& peer : peers) {
      const auto it = health_.find(peer.entry);
      if (it != health_.end() && it->second.state == PeerState::healthy) list.push_back(peer.entry);
    }
    list = canonicalList(std::move(list));
    // Both lists are in canonical order, so this compares their contents, however the peers were
    // ordered.
    if (list == published_) return;
    published_ = list;
  }
  // Called after the lock is released, so that the work of setHealthy does not hold up the users
  // of mutex_.
  cluster_->setHealthy(list);
  log::printf("[cluster] healthy list: {}", listText(list));
}

}  // namespace relay
