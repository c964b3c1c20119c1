// Finding the relays of a cluster: the entries of a --peers value and the
// addresses a probe connects to, resolved the way the system resolver does
// (/etc/hosts, /etc/resolv.conf) through c-ares. Blocks the calling thread:
// the cluster runs it on a thread of its own, never on the relay's loops.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/peers.hpp"
#include "common/error.hpp"
#include "runtime/asio.hpp"

namespace relay {

struct Peer {
  std::string entry;                     // as clients are sent it
  std::vector<tcp::endpoint> addresses;  // where a probe connects; may be empty
  bool operator==(const Peer&) const = default;
};

enum class PeerOrigin { list, srv, addresses };

// The most peers taken from one round, and the most addresses of one peer: a
// hostile or mistaken answer must not turn into a storm of probes. The peers
// kept are the first in canonical order, so relays that see the same answer
// keep the same ones; a peer's addresses are kept in the order they came.
inline constexpr std::size_t peersAtMost = 64;
inline constexpr std::size_t addressesPerPeerAtMost = 4;

struct Discovered {
  std::vector<Peer> peers;  // by entry, in canonical order
  PeerOrigin origin = PeerOrigin::list;
  // What the bounds above left out of this round.
  std::size_t peersLeftOut = 0;
  std::size_t addressesLeftOut = 0;
};

struct DiscoveryOptions {
  // The peers' names went through SRV records last time: a failed SRV lookup
  // then fails the round rather than switching to the name's own addresses.
  bool srvSeen = false;
  // Name servers as "ip:port,ip:port" instead of /etc/resolv.conf's (tests).
  std::string servers;
};

// A fixed list: every entry, with the addresses its host has now (none when
// it does not resolve). A DNS name: the targets of _relay._tcp.NAME when it
// has SRV records, otherwise the name's A and AAAA addresses, each with
// listenPort. Either way bounded as above. Fails when the name yields no
// relay, and when stopped.
std::pair<Discovered, Error> discoverPeers(const PeerSource& source, std::string_view listenPort,
                                           const DiscoveryOptions& options,
                                           std::stop_token stop = {});

}  // namespace relay
