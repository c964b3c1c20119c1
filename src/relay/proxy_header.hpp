// The PROXY protocol header a load balancer puts in front of the client's
// bytes, so that the relay learns the client's address instead of the
// balancer's: version 1 ("PROXY TCP4 ...\r\n", text) and version 2 (binary).
//
// Only sources on the configured list are believed; each connection from one
// must begin with a header, which is read without taking a byte beyond it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "policy/admission.hpp"
#include "runtime/asio.hpp"

namespace relay {

class Conn;
class HandshakeIo;

// The sources trusted to send a header: networks, or single addresses.
class ProxySources {
 public:
  // A comma-separated list of addresses and CIDR networks ("10.0.0.0/8",
  // "2001:db8::/32", "192.0.2.7"); a bare address stands for itself alone.
  static std::pair<ProxySources, Error> parse(std::string_view list);

  bool empty() const { return v4_.empty() && v6_.empty(); }
  // An IPv4 network also holds the IPv4-mapped IPv6 form of its addresses.
  bool contains(const asio::ip::address& address) const;

 private:
  std::vector<asio::ip::network_v4> v4_;
  std::vector<asio::ip::network_v6> v6_;
};

// The most a version 2 header may carry after its 16-byte start: its
// addresses and the extensions (TLVs) a balancer adds, which are skipped.
inline constexpr std::size_t maxProxyV2Payload = 1024;
// The longest header of either version.
inline constexpr std::size_t maxProxyHeader = 16 + maxProxyV2Payload;
// The longest version 1 line, "\r\n" included.
inline constexpr std::size_t maxProxyV1Line = 107;

// Why a connection from a trusted source was refused.
enum class ProxyRefusal : std::size_t {
  timeout,     // no whole header within the handshake deadline
  closed,      // the connection ended inside the header
  readError,   // any other read failure
  notAHeader,  // the bytes begin neither version's signature
  tooLong,     // a version 1 line without its end, or a version 2 payload over the bound
  malformed,   // fields missing, misplaced or unknown
  badAddress,  // an address that is not one of its family
  badPort,     // a port that is not a number from 0 to 65535
  badVersion,  // version 2 with another version or command
  notTcp,      // version 2 carrying a datagram connection
  count
};
std::string_view reasonText(ProxyRefusal refusal);

// A whole header.
struct ProxyHeader {
  std::size_t length = 0;  // its bytes, all of them before the client's first
  // The client's address and port; nothing when the header carries none
  // ("PROXY UNKNOWN", an unspecified or a Unix family): the connection then
  // keeps the balancer's.
  std::optional<tcp::endpoint> source;
  // The balancer's own connection (a version 2 LOCAL command), its health check.
  bool local = false;
};

// What the bytes received so far make of a header: whole, not yet whole
// (every byte so far may still begin one), or refused.
struct ProxyParse {
  enum class Status { complete, incomplete, refused };
  Status status = Status::incomplete;
  ProxyHeader header;
  ProxyRefusal refusal = ProxyRefusal::malformed;
};
ProxyParse parseProxyHeader(std::span<const std::uint8_t> bytes);

// Reads the header at the start of conn under a deadline of limit, taking no
// byte beyond it: either the header or why the connection is refused. Its
// reads go through io, so that a live upgrade parks and carries it (io then
// says it was handed over, and the result means nothing).
struct ProxyRead {
  std::optional<ProxyHeader> header;
  ProxyRefusal refusal = ProxyRefusal::malformed;
};
awaitable<ProxyRead> readProxyHeader(Conn& conn, std::chrono::milliseconds limit, HandshakeIo& io);

// The refusal log's line for refusals of one reason (a ProxyRefusal), for a
// RefusalLog of ProxyRefusal::count kinds:
//   "[proxy] refused N connections from ADDRESS: REASON"
// ADDRESS is the latest balancer refused for that reason.
std::string proxyRefusalLine(std::size_t reason, std::uint64_t refusals, const AddressKey& last);

}  // namespace relay
