// The PROXY header parser on hand-made headers of both versions, and the
// list of trusted sources.
#include "relay/proxy_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace relay {
namespace {

using namespace std::string_literals;
using Status = ProxyParse::Status;

// Checks the PROXY header parser and the list of trusted sources on bytes and text held in memory,
// with no sockets. Small builders put together version 1 lines and version 2 blocks; a table pairs
// each input with the status, length, source or refusal it must give, and a second test feeds
// growing prefixes of valid headers. The last two tests parse source lists and ask which addresses
// they contain. The signature needs its s suffix: as a plain literal it would end at its NUL,
// after 4 of its 12 bytes.
const std::string v2Signature = "\r\n\r\n\0\r\nQUIT\n"s;

// A version 2 header: signature, version and command, family and protocol,
// the payload's length and the payload.
std::string v2(std::uint8_t versionCommand, std::uint8_t familyProtocol,
               const std::string& payload) {
  std::string header = v2Signature;
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(familyProtocol);
  // High byte first: the 12 bytes of inetBlock give 00 0C, the 216 of the Unix row 00 D8. Two
  // bytes hold at most 65535, so a longer payload would declare a wrong length.
  header += static_cast<char>(payload.size() >> 8);
  header += static_cast<char>(payload.size() & 0xFF);
  return header + payload;
}

// 192.0.2.1:56324 to 198.51.100.2:443.
const std::string inetBlock = "\xC0\x00\x02\x01\xC6\x33\x64\x02\xDC\x04\x01\xBB"s;
// [2001:db8::7]:4000 to [2001:db8::1]:443.
const std::string inet6Block = "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x07" +
                               "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x01" +
                               "\x0F\xA0\x01\xBB"s;

// 45 bytes with its CR LF; the table's cut at 30 falls inside the destination address.
const std::string v1Tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n";

struct Case {
  std::string name;
  std::string bytes;
  Status status;
  std::size_t length = 0;   // when complete
  std::string source = "";  // when complete: the client's endpoint, or empty for none
  bool local = false;
  // Refused rows that name no reason expect this default, as the one with an extra field does.
  ProxyRefusal refusal = ProxyRefusal::malformed;  // when refused
};

ProxyParse parse(const std::string& bytes) {
  // The length goes along with the pointer, so NUL bytes inside a header reach the parser instead
  // of ending the input.
  return parseProxyHeader({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string endpointOf(const ProxyHeader& header) {
  // A header that names no client gives the same empty text as the default of Case::source, so
  // those rows need not spell it out.
  if (!header.source) return "";
  std::ostringstream text;
  text << *header.source;
  return text.str();
}

TEST(ProxyHeaderTest, ParsesATableOfHeaders) {
  // 14 + 91 + 2 = 107 bytes, the longest line accepted. The row without an end swaps the final LF
  // for an x: still 107 bytes, but no CR LF among them, so waiting for more is pointless.
  const std::string longUnknown = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n";
  // Lengths cover the header alone: version 2 over TCP4 is 16 + 12 = 28, though ten bytes of the
  // client follow, and six bytes of TLVs make it 34. The row over the payload bound passes just
  // the first 16 bytes, so the refusal must come from the declared length, before any payload
  // arrives.
  const std::vector<Case> cases = {
      {"v1 TCP4, the bytes after it not its own", v1Tcp4 + "\0\0\0\6room:r"s, Status::complete,
       v1Tcp4.size(), "192.0.2.1:56324"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 4000 443\r\nPROXY", Status::complete, 45,
       "[2001:db8::7]:4000"},
      {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", Status::complete, 15},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ::1 ::2 1 2\r\nx", Status::complete, 27},
      {"v1 of the longest length", longUnknown, Status::complete, 107},
      {"v1 truncated", v1Tcp4.substr(0, 30), Status::incomplete},
      {"v1 signature begun", "PROX", Status::incomplete},
      {"v1 without its end", longUnknown.substr(0, 106) + "x", Status::refused, 0, "", false,
       ProxyRefusal::tooLong},
      {"v1 TCP4 with IPv6 addresses", "PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n", Status::refused,
       0, "", false, ProxyRefusal::badAddress},
      {"v1 TCP6 with IPv4 addresses", "PROXY TCP6 192.0.2.1 198.51.100.2 1 2\r\n", Status::refused,
       0, "", false, ProxyRefusal::badAddress},
      {"v1 IPv6 with a scope", "PROXY TCP6 fe80::1%eth0 fe80::2 1 2\r\n", Status::refused, 0, "",
       false, ProxyRefusal::badAddress},
      {"v1 NUL inside the source address", "PROXY TCP4 192.0.2.1\0x 198.51.100.2 1 2\r\n"s,
       Status::refused, 0, "", false, ProxyRefusal::badAddress},
      {"v1 NUL inside the destination address", "PROXY TCP6 2001:db8::7 ::1\0 1 2\r\n"s,
       Status::refused, 0, "", false, ProxyRefusal::badAddress},
      {"v1 port over 65535", "PROXY TCP4 192.0.2.1 198.51.100.2 65536 443\r\n", Status::refused, 0,
       "", false, ProxyRefusal::badPort},
      {"v1 port with a sign", "PROXY TCP4 192.0.2.1 198.51.100.2 +1 443\r\n", Status::refused, 0,
       "", false, ProxyRefusal::badPort},
      {"v1 extra field", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2 3\r\n", Status::refused},
      {"v1 double blank", "PROXY TCP4  192.0.2.1 198.51.100.2 1 2\r\n", Status::refused},
      {"v1 without CR", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2\n", Status::refused},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.1 198.51.100.2 1 2\r\n", Status::refused},
      {"v1 lower case", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n", Status::refused, 0, "", false,
       ProxyRefusal::notAHeader},
      {"a room frame", "\0\0\0\6room:r"s, Status::refused, 0, "", false, ProxyRefusal::notAHeader},
      {"v2 TCP4 then the client's bytes", v2(0x21, 0x11, inetBlock) + "\0\0\0\6room:r"s,
       Status::complete, 28, "192.0.2.1:56324"},
      {"v2 TCP6", v2(0x21, 0x21, inet6Block), Status::complete, 52, "[2001:db8::7]:4000"},
      {"v2 TCP4 with TLVs skipped", v2(0x21, 0x11, inetBlock + "\x04\x00\x03xyz"s),
       Status::complete, 34, "192.0.2.1:56324"},
      {"v2 LOCAL", v2(0x20, 0x00, ""), Status::complete, 16, "", true},
      {"v2 LOCAL with addresses", v2(0x20, 0x11, inetBlock), Status::complete, 28, "", true},
      {"v2 unspecified family", v2(0x21, 0x00, ""), Status::complete, 16},
      {"v2 Unix family", v2(0x21, 0x31, std::string(216, '\0')), Status::complete, 232},
      {"v2 truncated payload", v2(0x21, 0x11, inetBlock).substr(0, 26), Status::incomplete},
      {"v2 start alone", v2(0x21, 0x11, inetBlock).substr(0, 16), Status::incomplete},
      {"v2 signature begun", v2Signature.substr(0, 5), Status::incomplete},
      {"v2 signature wrong", v2Signature.substr(0, 11) + "x", Status::refused, 0, "", false,
       ProxyRefusal::notAHeader},
      {"v2 version 1", v2(0x11, 0x11, inetBlock), Status::refused, 0, "", false,
       ProxyRefusal::badVersion},
      {"v2 command 2", v2(0x22, 0x11, inetBlock), Status::refused, 0, "", false,
       ProxyRefusal::badVersion},
      {"v2 UDP over IPv4", v2(0x21, 0x12, inetBlock), Status::refused, 0, "", false,
       ProxyRefusal::notTcp},
      {"v2 addresses shorter than the family", v2(0x21, 0x21, inetBlock), Status::refused},
      {"v2 unknown family", v2(0x21, 0x41, inetBlock), Status::refused},
      {"v2 payload over the bound",
       v2(0x21, 0x11, std::string(maxProxyV2Payload + 1, '\0')).substr(0, 16), Status::refused, 0,
       "", false, ProxyRefusal::tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse(c.bytes);
    // A wrong status ends the whole test here, since the fields checked below have a meaning only
    // for the status expected.
    ASSERT_EQ(result.status, c.status);
    if (c.status == Status::refused) {
      EXPECT_EQ(reasonText(result.refusal), reasonText(c.refusal));
    } else if (c.status == Status::complete) {
      EXPECT_EQ(result.header.length, c.length);
      EXPECT_EQ(endpointOf(result.header), c.source);
      EXPECT_EQ(result.header.local, c.local);
    }
  }
}

// A header arriving a byte at a time is never judged whole before its end.
TEST(ProxyHeaderTest, EveryPrefixOfAHeaderIsIncomplete) {
  // The second header is 16 + 36 + 4 = 56 bytes. Its prefix of 52 already holds both addresses and
  // ports, yet must stay incomplete until the declared TLV has arrived too.
  for (const auto& header : {v1Tcp4, v2(0x21, 0x21, inet6Block + "\x04\x00\x01z"s)}) {
    for (std::size_t size = 0; size < header.size(); ++size) {
      EXPECT_EQ(parse(header.substr(0, size)).status, Status::incomplete) << size;
    }
    // Without this, a parser that answered incomplete to everything would pass.
    EXPECT_EQ(parse(header).status, Status::complete);
  }
}

TEST(ProxySourcesTest, ParsesNetworksAndBareAddresses) {
  const auto [sources, error] = ProxySources::parse("10.0.0.0/8,192.0.2.7,2001:db8::/32,::1");
  ASSERT_FALSE(error) << error.message();
  // make_address throws on text that is no address, so a typo here fails the test rather than
  // reading as "not contained".
  const auto in = [&](const char* text) { return sources.contains(asio::ip::make_address(text)); };
  EXPECT_TRUE(in("10.1.2.3"));
  EXPECT_TRUE(in("::ffff:10.1.2.3"));  // an IPv4 peer of a dual-stack listener
  EXPECT_TRUE(in("192.0.2.7"));
  // A bare address stands for itself alone, so its neighbour is out.
  EXPECT_FALSE(in("192.0.2.8"));
  EXPECT_TRUE(in("2001:db8:ffff::1"));
  // db8 and db9 differ in the last of the 32 bits that the prefix compares.
  EXPECT_FALSE(in("2001:db9::1"));
  EXPECT_TRUE(in("::1"));
  EXPECT_FALSE(in("::2"));
  // 10 and 11 differ in the eighth bit, the last one a /8 compares.
  EXPECT_FALSE(in("11.0.0.1"));
}

TEST(ProxySourcesTest, RefusesWhatIsNoAddressOrNetwork) {
  // One bad entry refuses the whole list, even beside a good one, and so does an empty entry at
  // either end. 33 and 129 are one past the longest prefix of their family, 0008 is refused
  // despite its value of 8, and the last number overflows 64 bits.
  for (const char* list :
       {"", "10.0.0.0/33", "10.0.0.0/", "/8", "10.0.0.0/8,", ",10.0.0.0/8", "10.0.0.0/0008",
        "10.0.0.0/8x", "2001:db8::/129", "fe80::1%lo", "example.com", "10.0.0.0/8 ", "10.0.0",
        "10.0.0.0/99999999999999999999"}) {
    EXPECT_TRUE(ProxySources::parse(list).second) << list;
  }
  EXPECT_FALSE(ProxySources::parse("0.0.0.0/0,::/0").second);
}

}  // namespace
}  // namespace relay
