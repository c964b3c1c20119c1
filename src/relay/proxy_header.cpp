/*
 * Works out from the first bytes of a connection whether they form a PROXY header and which client
 * address it carries. parseProxyHeader picks the version by its signature and answers complete,
 * incomplete or refused. It keeps no state between calls, so it must be given the bytes from the
 * very first one. readProxyHeader drives it: it peeks, parses all it has, and only then takes from
 * the connection the bytes that belong to the header. ProxySources stands apart from this and
 * answers whether an address is on the configured list.
 */
#include "relay/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "common/log.hpp"
#include "relay/conn.hpp"
#include "relay/handshake_io.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Status = ProxyParse::Status;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view v1Signature = "PROXY ";
// Its first byte differs from the "P" of version 1, so a single received byte settles which
// version can still follow.
constexpr std::array<std::uint8_t, 12> v2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                   0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t v2Start = 16;  // signature, version and command, family, length

// Sizes of the version 2 address blocks: source and destination addresses,
// then their ports (none for Unix sockets).
constexpr std::size_t v2InetBlock = 4 + 4 + 2 + 2;
constexpr std::size_t v2Inet6Block = 16 + 16 + 2 + 2;
constexpr std::size_t v2UnixBlock = 108 + 108;

ProxyParse refused(ProxyRefusal refusal) {
  return {.status = Status::refused, .header = {}, .refusal = refusal};
}

// A default ProxyParse has the status incomplete; its header and refusal mean nothing then.
ProxyParse incomplete() { return {}; }

ProxyParse complete(ProxyHeader header) {
  return {.status = Status::complete, .header = std::move(header)};
}

// Whether the bytes so far agree with the start of signature.
bool beginsLike(Bytes bytes, Bytes signature) {
  // Only the shorter length is compared: a lone "P" already agrees with "PROXY ". No bytes at all
  // would agree with both signatures.
  const auto size = std::min(bytes.size(), signature.size());
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size),
                    signature.begin());
}

Bytes asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// There is at least one field, so parts[0] exists even for empty text. Two blanks in a row give an
// empty field between them. The fields point into text and must not outlive it.
std::vector<std::string_view> splitOnBlanks(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto blank = text.find(' ');
    fields.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return fields;
    text.remove_prefix(blank + 1);
  }
}

std::optional<std::uint16_t> v1Port(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no sign or leading blank for an unsigned value, and stop shows leftovers as
  // in "80x". Leading zeros pass within five characters: "00080" is 80.
  if (text.empty() || text.size() > 5 || error != std::errc() || stop != end || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> v1Address(std::string_view text, bool v6) {
  // Asio reads the address as a C string, which would end at a NUL and take
  // what comes before it for the whole field.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  error_code error;
  const std::string owned(text);
  if (!v6) {
    const auto address = asio::ip::make_address_v4(owned, error);
    if (error) return std::nullopt;
    return asio::ip::address(address);
  }
  // A scope names an interface of the balancer's host, not a client.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  const auto address = asio::ip::make_address_v6(owned, error);
  if (error) return std::nullopt;
  return asio::ip::address(address);
}

// The fields between "PROXY " and "\r\n".
ProxyParse parseV1Fields(std::string_view fields, std::size_t length) {
  const auto parts = splitOnBlanks(fields);
  // Whatever follows UNKNOWN on the line is ignored, but length still covers it, so that the whole
  // line is taken off the connection.
  if (parts[0] == "UNKNOWN") return complete({.length = length, .source = std::nullopt});
  if (parts[0] != "TCP4" && parts[0] != "TCP6") return refused(ProxyRefusal::malformed);
  // The protocol, two addresses and two ports. A doubled or trailing blank adds an empty field and
  // is refused here.
  if (parts.size() != 5) return refused(ProxyRefusal::malformed);
  const bool v6 = parts[0] == "TCP6";
  const auto source = v1Address(parts[1], v6);
  // The destination is checked like the source, though only the source is kept.
  if (!source || !v1Address(parts[2], v6)) return refused(ProxyRefusal::badAddress);
  const auto sourcePort = v1Port(parts[3]);
  if (!sourcePort || !v1Port(parts[4])) return refused(ProxyRefusal::badPort);
  return complete({.length = length, .source = tcp::endpoint(*source, *sourcePort)});
}

ProxyParse parseV1(Bytes bytes) {
  if (bytes.size() < v1Signature.size()) return incomplete();
  // The search stops at the longest line allowed: once 107 bytes hold no line feed, more bytes
  // cannot help and the answer turns from incomplete to tooLong.
  const auto window = bytes.first(std::min(bytes.size(), maxProxyV1Line));
  const auto newline = std::find(window.begin(), window.end(), '\n');
  if (newline == window.end()) {
    return window.size() == maxProxyV1Line ? refused(ProxyRefusal::tooLong) : incomplete();
  }
  const std::string_view line(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<std::size_t>(newline - window.begin()) + 1);
  // The shortest line that passes is the signature with "\r\n", 8 bytes. "PROXY \n" has 7, and
  // without the size check the length computed below, 7 - 6 - 2, would wrap around.
  if (line.size() < v1Signature.size() + 2 || line[line.size() - 2] != '\r') {
    return refused(ProxyRefusal::malformed);
  }
  const auto fields = line.substr(v1Signature.size(), line.size() - v1Signature.size() - 2);
  if (fields.find('\r') != std::string_view::npos) return refused(ProxyRefusal::malformed);
  return parseV1Fields(fields, line.size());
}

// Needs at least two bytes and ignores those after them: 0x01 0x02 gives 258.
std::uint16_t bigEndian16(Bytes bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The client's endpoint in a version 2 address block of an IP family.
tcp::endpoint v2Source(Bytes block, bool v6) {
  if (!v6) {
    asio::ip::address_v4::bytes_type address;
    std::copy_n(block.begin(), address.size(), address.begin());
    // The destination address lies between the source address and the source port, so the port is
    // at 4 + 4 = 8 here and at 16 + 16 = 32 for IPv6.
    return {asio::ip::address_v4(address), bigEndian16(block.subspan(8))};
  }
  asio::ip::address_v6::bytes_type address;
  std::copy_n(block.begin(), address.size(), address.begin());
  return {asio::ip::address_v6(address), bigEndian16(block.subspan(32))};
}

// Judged on the 16-byte start alone, so that a refusal does not wait for a
// payload it would not use.
std::optional<ProxyRefusal> v2StartRefusal(Bytes start) {
  // Each of these two bytes packs two values, the first in the high four bits: 0x21 is version 2,
  // command 1.
  const unsigned version = start[12] >> 4;
  const unsigned command = start[12] & 0x0F;
  const unsigned family = start[13] >> 4;
  const unsigned protocol = start[13] & 0x0F;
  const std::size_t payload = bigEndian16(start.subspan(14));
  if (version != 2 || command > 1) return ProxyRefusal::badVersion;
  // Checked before the LOCAL case, so it bounds that one too. An accepted header has at most 16 +
  // 1024 bytes, which is exactly the buffer of readProxyHeader.
  if (payload > maxProxyV2Payload) return ProxyRefusal::tooLong;
  if (command == 0) return std::nullopt;  // LOCAL: the rest is not looked at
  if (family > 3 || protocol > 2) return ProxyRefusal::malformed;
  const bool ip = family == 1 || family == 2;
  // The unspecified and Unix families pass with any protocol up to 2, as no address is taken from
  // them.
  if (ip && protocol != 1) return ProxyRefusal::notTcp;
  const std::size_t block = family == 1   ? v2InetBlock
                            : family == 2 ? v2Inet6Block
                            : family == 3 ? v2UnixBlock
                                          : 0;
  // More than the block is fine, since extensions follow it. Less is refused, or v2Source would
  // read past the payload: 12 bytes are needed for IPv4, 36 for IPv6.
  if (payload < block) return ProxyRefusal::malformed;
  return std::nullopt;
}

ProxyParse parseV2(Bytes bytes) {
  if (bytes.size() < v2Start) return incomplete();
  if (const auto refusal = v2StartRefusal(bytes.first(v2Start))) return refused(*refusal);
  // The payload length excludes the start: an IPv4 header without extensions carries 12 and is 28
  // bytes long.
  const std::size_t length = v2Start + bigEndian16(bytes.subspan(14));
  if (bytes.size() < length) return incomplete();
  ProxyHeader header{.length = length, .source = std::nullopt};
  const unsigned family = bytes[13] >> 4;
  // Low four bits zero: LOCAL. Its payload counts in length but is not read for an address.
  if ((bytes[12] & 0x0F) == 0) {
    header.local = true;
  } else if (family == 1 || family == 2) {
    header.source = v2Source(bytes.subspan(v2Start), family == 2);
  }
  return complete(std::move(header));
}

ProxyRefusal refusalOf(const error_code& error) {
  if (error == asio::error::eof) return ProxyRefusal::closed;
  if (error == asio::error::timed_out) return ProxyRefusal::timeout;
  return ProxyRefusal::readError;
}

// Reads exactly size bytes into data: bytes already seen by a peek.
awaitable<error_code> takeExactly(Conn& conn, std::uint8_t* data, std::size_t size) {
  // A read may return fewer bytes than asked for, so it goes on until size is used up; a size of 0
  // reads nothing and succeeds.
  while (size > 0) {
    const auto [bytes, error] = co_await conn.readSome(asio::buffer(data, size));
    if (error) co_return error;
    data += bytes;
    size -= bytes;
  }
  co_return error_code{};
}

// One entry of the trusted list: a network, or a bare address.
Error addSource(std::string_view entry, std::vector<asio::ip::network_v4>& v4,
                std::vector<asio::ip::network_v6>& v6) {
  const auto invalid = [&] { return Error(fmt::format("\"{}\" is no address or CIDR", entry)); };
  const auto slash = entry.find('/');
  const auto host = entry.substr(0, slash);
  // Asio reads the prefix length with atoi: longer digit runs would overflow it.
  if (slash != std::string_view::npos && entry.size() - slash - 1 > 3) return invalid();
  if (host.find('%') != std::string_view::npos) return invalid();
  error_code error;
  const std::string text(entry);
  // A colon before the slash decides the family, as no IPv4 address has one.
  if (host.find(':') == std::string_view::npos) {
    // A bare address becomes a network of full prefix length. A failed parse still yields a value
    // here, so error is checked before it is stored.
    const auto network = slash == std::string_view::npos
                             ? asio::ip::network_v4(asio::ip::make_address_v4(text, error), 32)
                             : asio::ip::make_network_v4(text, error);
    if (error) return invalid();
    v4.push_back(network);
    return {};
  }
  const auto network = slash == std::string_view::npos
                           ? asio::ip::network_v6(asio::ip::make_address_v6(text, error), 128)
                           : asio::ip::make_network_v6(text, error);
  if (error) return invalid();
  v6.push_back(network);
  return {};
}

}  // namespace

std::pair<ProxySources, Error> ProxySources::parse(std::string_view list) {
  ProxySources sources;
  for (;;) {
    const auto comma = list.find(',');
    // One bad entry refuses the whole list, and an empty set comes back instead of the part read
    // so far. A stray comma makes an empty entry, which is bad too.
    if (auto error = addSource(list.substr(0, comma), sources.v4_, sources.v6_)) {
      return {ProxySources{}, error};
    }
    if (comma == std::string_view::npos) return {std::move(sources), Error{}};
    list.remove_prefix(comma + 1);
  }
}

bool ProxySources::contains(const asio::ip::address& address) const {
  const auto inV6 = [this](const asio::ip::address_v6& candidate) {
    return std::any_of(v6_.begin(), v6_.end(), [&](const asio::ip::network_v6& network) {
      return asio::ip::network_v6(candidate, network.prefix_length()).network() ==
             network.network();
    });
  };
  // Set for plain and IPv4-mapped addresses alike, so that both forms of a client get the same
  // answer; any other IPv6 address is looked up in the IPv6 networks alone.
  std::optional<asio::ip::address_v4> v4;
  if (address.is_v4()) {
    v4 = address.to_v4();
  } else if (address.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  } else {
    return inV6(address.to_v6());
  }
  const bool inV4 = std::any_of(v4_.begin(), v4_.end(), [&](const asio::ip::network_v4& network) {
    return asio::ip::network_v4(*v4, network.prefix_length()).network() == network.network();
  });
  // The mapped form is tried as well, so an IPv6 entry such as ::ffff:0:0/96 also holds plain IPv4
  // clients.
  return inV4 || inV6(asio::ip::make_address_v6(asio::ip::v4_mapped, *v4));
}

std::string_view reasonText(ProxyRefusal refusal) {
  switch (refusal) {
    case ProxyRefusal::timeout:
      return "no header in time";
    case ProxyRefusal::closed:
      return "closed before a whole header";
    case ProxyRefusal::readError:
      return "read failed";
    case ProxyRefusal::notAHeader:
      return "not a PROXY header";
    case ProxyRefusal::tooLong:
      return "header too long";
    case ProxyRefusal::malformed:
      return "malformed header";
    case ProxyRefusal::badAddress:
      return "address not of its family";
    case ProxyRefusal::badPort:
      return "bad port";
    case ProxyRefusal::badVersion:
      return "unsupported version or command";
    case ProxyRefusal::notTcp:
      return "not a TCP connection";
    // The number of reasons, not a reason itself; it gets the empty text below.
    case ProxyRefusal::count:
      break;
  }
  return "";
}

ProxyParse parseProxyHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return incomplete();
  if (beginsLike(bytes, asBytes(v1Signature))) return parseV1(bytes);
  if (beginsLike(bytes, v2Signature)) return parseV2(bytes);
  return refused(ProxyRefusal::notAHeader);
}

// Every byte of an unfinished header belongs to it, so what a peek showed is
// taken for good before waiting for more; a whole header is taken to its
// last byte and no further.
awaitable<ProxyRead> readProxyHeader(Conn& conn, std::chrono::milliseconds limit, HandshakeIo& io) {
  // Set once before the loop and not in each round, so a header that trickles in does not renew
  // it.
  conn.setReadDeadline(limit);
  std::array<std::uint8_t, maxProxyHeader> buffer{};
  const std::string replayed = io.takeReplayed();
  // Replayed bytes fill the front of the buffer as if just taken, and the first peek continues
  // behind them.
  std::size_t taken = std::min(replayed.size(), buffer.size());
  std::memcpy(buffer.data(), replayed.data(), taken);
  io.consumed(buffer.data(), taken);
  while (taken < buffer.size()) {
    const auto [seen, error] =
        co_await io.peekSome(asio::buffer(buffer.data() + taken, buffer.size() - taken));
    if (error) co_return ProxyRead{.header = std::nullopt, .refusal = refusalOf(error)};
    // Parses from the start of the buffer, bytes taken in earlier rounds included.
    const auto parse = parseProxyHeader({buffer.data(), taken + seen});
    if (parse.status == Status::refused)
      co_return ProxyRead{.header = std::nullopt, .refusal = parse.refusal};
    const bool whole = parse.status == Status::complete;
    // With 10 bytes taken, 30 more seen and a header of 28, this is 18: the other 12 stay in the
    // connection for the handshake. An unfinished header gives up all that was seen.
    const std::size_t wanted = (whole ? parse.header.length : taken + seen) - taken;
    if (const auto readError = co_await takeExactly(conn, buffer.data() + taken, wanted)) {
      co_return ProxyRead{.header = std::nullopt, .refusal = refusalOf(readError)};
    }
    // Told to io only after the read succeeded, so that it never hears of a byte still waiting in
    // the connection.
    io.consumed(buffer.data() + taken, wanted);
    taken += wanted;
    if (whole) co_return ProxyRead{.header = parse.header};
  }
  co_return ProxyRead{.header = std::nullopt, .refusal = ProxyRefusal::tooLong};
}

// reason is a ProxyRefusal as a number and must be below count, or the line ends without a reason.
std::string proxyRefusalLine(std::size_t reason, std::uint64_t refusals, const AddressKey& last) {
  return fmt::format("[proxy] refused {} connections from {}: {}", refusals, last.text(),
                     reasonText(static_cast<ProxyRefusal>(reason)));
}

}  // namespace relay
