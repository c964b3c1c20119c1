// The shared text helpers: ASCII case folding, host:port joining, list text.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include "common/hostport.hpp"

namespace relay {
namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(asciiLower("Relay-1.EXAMPLE.org"), "relay-1.example.org");
  EXPECT_EQ(asciiLower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // bytes above 0x7f stay
  EXPECT_TRUE(equalsNoCase("EvictionIN", "evictionIn"));
  EXPECT_FALSE(equalsNoCase("evictionIn", "evictionI"));
  EXPECT_FALSE(equalsNoCase("[", "{"));  // 0x5b and 0x7b differ by the case bit only
  EXPECT_TRUE(startsWithNoCase("location: /x", "Location:"));
  EXPECT_FALSE(startsWithNoCase("Loc", "Location:"));
}

TEST(JoinHostPort, BracketsHostsHoldingColons) {
  EXPECT_EQ(joinHostPort("127.0.0.1", "8080"), "127.0.0.1:8080");
  EXPECT_EQ(joinHostPort("::1", 8080U), "[::1]:8080");
  EXPECT_EQ(joinHostPort("relay.example", ""), "relay.example:");
}

TEST(ListText, SpacesBetweenItemsInBrackets) {
  EXPECT_EQ(listText({"a:1", "b:2"}), "[a:1 b:2]");
  EXPECT_EQ(listText({}), "[]");
}

}  // namespace
}  // namespace relay
