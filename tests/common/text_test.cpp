// The shared text helpers: ASCII case folding, host:port joining, list text,
// number parsing.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/hostport.hpp"

namespace relay {
namespace {

// Folding has to go byte by byte over A-Z alone: a Latin-1 style fold would turn the lead byte
// 0xC3 into 0xE3 and break the UTF-8 text.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(asciiLower("Relay-1.EXAMPLE.org"), "relay-1.example.org");
  EXPECT_EQ(asciiLower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // bytes above 0x7f stay
  EXPECT_TRUE(equalsNoCase("EvictionIN", "evictionIn"));
  // A common prefix is not enough; the lengths must match too.
  EXPECT_FALSE(equalsNoCase("evictionIn", "evictionI"));
  EXPECT_FALSE(equalsNoCase("[", "{"));  // 0x5b and 0x7b differ by the case bit only
  EXPECT_TRUE(startsWithNoCase("location: /x", "Location:"));
  // Text shorter than the prefix is a plain mismatch, even though all of its own characters agree.
  EXPECT_FALSE(startsWithNoCase("Loc", "Location:"));
}

TEST(JoinHostPort, BracketsHostsHoldingColons) {
  EXPECT_EQ(joinHostPort("127.0.0.1", "8080"), "127.0.0.1:8080");
  // Without the brackets the port's colon could not be told from those of the address; the port
  // may be a number or text.
  EXPECT_EQ(joinHostPort("::1", 8080U), "[::1]:8080");
  // An empty port still leaves the trailing colon.
  EXPECT_EQ(joinHostPort("relay.example", ""), "relay.example:");
}

TEST(ListText, SpacesBetweenItemsInBrackets) {
  EXPECT_EQ(listText({"a:1", "b:2"}), "[a:1 b:2]");
  EXPECT_EQ(listText({}), "[]");
}

TEST(ParseInteger, TakesOnlyPlainDecimalsInRange) {
  using Signed = std::optional<std::int64_t>;
  using Unsigned = std::optional<std::uint64_t>;
  // Each text is parsed as both types, and nullopt marks a rejection.
  struct Case {
    std::string text;
    Signed asSigned;
    Unsigned asUnsigned;
  };
  // The limits are tried from both sides: 9223372036854775808 is 2^63, one too many for int64_t
  // but fine for uint64_t, and 18446744073709551616 is 2^64, too large for both.
  const Case cases[] = {
      {"0", 0, 0},
      {"4242", 4242, 4242},
      {"-5", -5, std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807ULL},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5\n", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The brackets make empty text and stray whitespace visible in a failure message.
    EXPECT_EQ(parseInteger<std::int64_t>(c.text), c.asSigned) << "[" << c.text << "]";
    EXPECT_EQ(parseInteger<std::uint64_t>(c.text), c.asUnsigned) << "[" << c.text << "]";
  }
}

}  // namespace
}  // namespace relay
