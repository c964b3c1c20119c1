/*
 * Turns a peer source into a bounded list of peers with their addresses, through c-ares queries. A
 * source without a name is a fixed list whose hosts are looked up; a name is tried first as an SRV
 * service and then as a plain host name. Each call opens its own Lookup, starts queries on it and
 * calls wait, and only then are the answers filled in. The callbacks write into answers that the
 * Lookup owns and count down its pending queries. Peers and addresses beyond the limits are
 * dropped but counted.
 */
#include "cluster/discovery.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "common/hostport.hpp"

namespace relay {
namespace {

constexpr int stopCheckMs = 100;  // how soon a stop request ends a lookup

// The pointer leads to the Lookup's count of open queries, which the callback lowers; it stays
// null for a literal address, which needs no query.
struct AddressAnswer {
  int status = ARES_SUCCESS;
  std::vector<tcp::endpoint> addresses;
  int* pending = nullptr;
};

struct SrvTarget {
  std::string host;
  unsigned short port;
};

struct SrvAnswer {
  int status = ARES_SUCCESS;
  std::vector<SrvTarget> targets;
  int* pending = nullptr;
};

// Copies the structure out instead of casting the pointer, which avoids alignment trouble. The
// port is left at 0 for the caller to fill in. Asio takes an IPv4 number in host order, hence
// ntohl, but IPv6 bytes as they are.
tcp::endpoint endpointOf(const sockaddr* address) {
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return {asio::ip::address_v6(bytes, v6.sin6_scope_id), 0};
  }
  sockaddr_in v4{};
  std::memcpy(&v4, address, sizeof v4);
  return {asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), 0};
}

// Runs once per query, also when it fails or is cancelled, so the count goes down on each path.
// The result belongs to this callback and is freed after copying.
void onAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* answer = static_cast<AddressAnswer*>(arg);
  answer->status = status;
  if (result != nullptr) {
    for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
      if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
      answer->addresses.push_back(endpointOf(node->ai_addr));
    }
    ::ares_freeaddrinfo(result);
  }
  --*answer->pending;
}

void onSrv(void* arg, int status, int /*timeouts*/, unsigned char* buffer, int length) {
  auto* answer = static_cast<SrvAnswer*>(arg);
  answer->status = status;
  ares_srv_reply* replies = nullptr;
  // A reply that arrives but cannot be parsed replaces the status, so callers see it as a failed
  // query.
  if (status == ARES_SUCCESS) answer->status = ::ares_parse_srv_reply(buffer, length, &replies);
  for (auto* reply = replies; reply != nullptr; reply = reply->next) {
    answer->targets.push_back({reply->host, reply->port});
  }
  if (replies != nullptr) ::ares_free_data(replies);
  --*answer->pending;
}

// One c-ares channel and the queries sent through it, run to their answers
// by wait().
class Lookup {
 public:
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  // Destroying the channel ends open queries by calling their callbacks, which still write to the
  // answers and the count. Those members outlive the destructor's body, so this must stay here.
  ~Lookup() {
    if (channel_ != nullptr) ::ares_destroy(channel_);
  }

  static std::pair<std::unique_ptr<Lookup>, Error> open(const std::string& servers) {
    static std::once_flag once;
    std::call_once(once, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
    std::unique_ptr<Lookup> lookup(new Lookup);
    // A fresh channel per round reads /etc/resolv.conf afresh.
    if (const int status = ::ares_init(&lookup->channel_); status != ARES_SUCCESS) {
      // Keeps the destructor from destroying a channel that was never set up.
      lookup->channel_ = nullptr;
      return {nullptr, Error(fmt::format("resolver: {}", ::ares_strerror(status)))};
    }
    // An empty list leaves the name servers of the system configuration in place.
    if (!servers.empty()) {
      if (const int status = ::ares_set_servers_ports_csv(lookup->channel_, servers.c_str());
          status != ARES_SUCCESS) {
        return {nullptr, Error(fmt::format("resolver: {}", ::ares_strerror(status)))};
      }
    }
    return {std::move(lookup), Error()};
  }

  // The reference stays valid while further queries are added, because a deque does not move its
  // elements when it grows at the end. For a name, the contents count only after wait.
  const AddressAnswer& addresses(const std::string& host) {
    auto& answer = addressAnswers_.emplace_back();
    // An address needs no lookup: asking a name server about one would only
    // add a way to fail, and traffic to it.
    error_code notAnAddress;
    if (const auto literal = asio::ip::make_address(host, notAnAddress); !notAnAddress) {
      answer.addresses.emplace_back(literal, 0);
      return answer;
    }
    answer.pending = &pending_;
    // Counted before the query starts, since c-ares may call back before the call returns.
    ++pending_;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Keeps the order of the answer and spares the test connections c-ares would make in order to
    // sort it.
    hints.ai_flags = ARES_AI_NOSORT;
    ::ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, onAddresses, &answer);
    return answer;
  }

  const SrvAnswer& srv(const std::string& name) {
    auto& answer = srvAnswers_.emplace_back();
    answer.pending = &pending_;
    ++pending_;
    ::ares_search(channel_, name.c_str(), ns_c_in, ns_t_srv, onSrv, &answer);
    return answer;
  }

  // Runs the channel until every query has its answer.
  Error wait(const std::stop_token& stop) {
    while (pending_ > 0) {
      // Cancelling runs the callbacks of the open queries at once, so none is left to write later.
      if (stop.stop_requested()) {
        ::ares_cancel(channel_);
        return Error("stopped");
      }
      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      const int mask = ::ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> polled;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
        if (events != 0) polled.push_back({sockets[i], events, 0});
      }
      // Caps each sleep at 100 ms so that a stop request is noticed. If c-ares has a time-out due
      // in 40 ms, next holds 40000 microseconds and the poll lasts 40 ms.
      timeval most{0, stopCheckMs * 1000};
      timeval next{};
      ::ares_timeout(channel_, &most, &next);
      const int waitMs = static_cast<int>(next.tv_sec * 1000 + next.tv_usec / 1000);
      const int ready = ::poll(polled.data(), polled.size(), waitMs);
      // Nothing is ready, or a signal broke the poll: c-ares is called without sockets, just to
      // retry or give up on queries whose time has run out.
      if (ready <= 0) {
        ::ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        continue;
      }
      for (const auto& p : polled) {
        if (p.revents == 0) continue;
        // An error or hang-up counts as readable and writable, so that c-ares touches the socket,
        // finds the error and moves on.
        const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        ::ares_process_fd(channel_, readable ? p.fd : ARES_SOCKET_BAD,
                          writable ? p.fd : ARES_SOCKET_BAD);
      }
    }
    return {};
  }

 private:
  Lookup() = default;

  ares_channel channel_ = nullptr;
  int pending_ = 0;
  std::deque<AddressAnswer> addressAnswers_;
  std::deque<SrvAnswer> srvAnswers_;
};

// Each address once, in the order of their first appearance; an answer may
// hold thousands, so no pairwise comparison.
std::vector<tcp::endpoint> distinct(const std::vector<tcp::endpoint>& addresses) {
  std::set<tcp::endpoint> seen;
  std::vector<tcp::endpoint> out;
  for (const auto& address : addresses) {
    if (seen.insert(address).second) out.push_back(address);
  }
  return out;
}

// Keeps the first peersAtMost peers, counting the rest as left out.
void keepFirstPeers(Discovered& discovered) {
  if (discovered.peers.size() <= peersAtMost) return;
  discovered.peersLeftOut += discovered.peers.size() - peersAtMost;
  discovered.peers.resize(peersAtMost);
}

// The port of an entry that entryText made.
unsigned short portOf(const std::string& entry) {
  // Such an entry splits and has a port within 1 to 65535, so neither the dereference nor the
  // narrowing can fail.
  return static_cast<unsigned short>(std::stoul(splitHostPort(entry)->port));
}

std::vector<Peer> canonicalPeers(std::map<std::string, std::vector<tcp::endpoint>> byEntry) {
  std::vector<Peer> peers;
  for (auto& [entry, addresses] : byEntry) peers.push_back({entry, std::move(addresses)});
  return peers;  // a map walks its keys in byte order, as canonicalList sorts
}

// Starts all queries before the single wait, so they run side by side. Entries must already be in
// the form entryText makes, as they are split without a check.
std::pair<Discovered, Error> fromList(Lookup& lookup, const std::vector<std::string>& entries,
                                      const std::stop_token& stop) {
  std::vector<const AddressAnswer*> answers;
  for (const auto& entry : entries)
    answers.push_back(&lookup.addresses(splitHostPort(entry)->host));
  if (Error error = lookup.wait(stop)) return {{}, error};
  std::map<std::string, std::vector<tcp::endpoint>> byEntry;
  std::size_t addressesLeftOut = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Creates the peer even if its lookup failed: it stays in the list without addresses, and one
    // bad name does not spoil the others.
    auto& addresses = byEntry[entries[i]];
    const auto found = distinct(answers[i]->addresses);
    const std::size_t kept = std::min(found.size(), addressesPerPeerAtMost);
    addressesLeftOut += found.size() - kept;
    for (auto address : std::span(found).first(kept)) {
      // Lookups give addresses with port 0; the port comes from the entry.
      address.port(portOf(entries[i]));
      addresses.push_back(address);
    }
  }
  Discovered discovered{canonicalPeers(std::move(byEntry)), PeerOrigin::list, 0, addressesLeftOut};
  keepFirstPeers(discovered);
  return {std::move(discovered), {}};
}

std::pair<Discovered, Error> fromSrv(Lookup& lookup, const std::vector<SrvTarget>& targets,
                                     const std::stop_token& stop) {
  std::vector<std::string> entries;
  for (const auto& target : targets) {
    // "." as the only target says the service is not offered there.
    auto [entry, error] = entryText(target.host, std::to_string(target.port));
    if (!error) entries.push_back(std::move(entry));
  }
  if (entries.empty()) return {{}, Error("no usable SRV target")};
  // Cut before the address lookups, so that the targets left out cost nothing.
  entries = canonicalList(std::move(entries));
  // Were peersAtMost 3, five entries would give leftOut = 5 - 3 = 2 and the first three would
  // stay. This count is added below to what fromList reports.
  const std::size_t leftOut = entries.size() - std::min(entries.size(), peersAtMost);
  entries.resize(entries.size() - leftOut);
  auto [discovered, error] = fromList(lookup, entries, stop);
  discovered.origin = PeerOrigin::srv;
  discovered.peersLeftOut += leftOut;
  return {std::move(discovered), error};
}

// Makes each address a peer of its own, all on listenPort, since an address record carries no
// port.
std::pair<Discovered, Error> fromAddresses(Lookup& lookup, const std::string& name,
                                           std::string_view listenPort,
                                           const std::stop_token& stop) {
  const auto& answer = lookup.addresses(name);
  if (Error error = lookup.wait(stop)) return {{}, error};
  if (answer.status != ARES_SUCCESS) {
    return {{}, Error(fmt::format("{}: {}", name, ::ares_strerror(answer.status)))};
  }
  std::map<std::string, std::vector<tcp::endpoint>> byEntry;
  for (auto address : distinct(answer.addresses)) {
    auto [entry, error] = entryText(address.address().to_string(), listenPort);
    // The address text was made by Asio, so a refusal here is put down to the port.
    if (error) return {{}, error.wrap("listen port: ")};
    address.port(portOf(entry));
    byEntry[entry].push_back(address);
  }
  Discovered discovered{canonicalPeers(std::move(byEntry)), PeerOrigin::addresses};
  keepFirstPeers(discovered);
  return {std::move(discovered), {}};
}

}  // namespace

std::pair<Discovered, Error> discoverPeers(const PeerSource& source, std::string_view listenPort,
                                           const DiscoveryOptions& options, std::stop_token stop) {
  auto [lookup, openError] = Lookup::open(options.servers);
  if (openError) return {{}, openError};
  if (source.name.empty()) return fromList(*lookup, source.entries, stop);

  const std::string srvName = "_relay._tcp." + source.name;
  const auto& srv = lookup->srv(srvName);
  if (Error error = lookup->wait(stop)) return {{}, error};
  if (srv.status == ARES_SUCCESS && !srv.targets.empty())
    return fromSrv(*lookup, srv.targets, stop);
  // These results say that the name has no SRV records, unlike a time-out or a server failure,
  // which leaves the question open.
  const bool noRecords =
      srv.status == ARES_SUCCESS || srv.status == ARES_ENODATA || srv.status == ARES_ENOTFOUND;
  // Once SRV records have been seen, an open question is an error: falling back would exchange the
  // known peers for whatever addresses the bare name has. Before that, the addresses are tried.
  if (!noRecords && options.srvSeen) {
    return {{}, Error(fmt::format("{}: {}", srvName, ::ares_strerror(srv.status)))};
  }
  return fromAddresses(*lookup, source.name, listenPort, stop);
}

}  // namespace relay
