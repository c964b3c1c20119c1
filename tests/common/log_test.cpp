// The logger's own rules: how client text is escaped and cut short, and that
// a fatal line ends the process even when the log's output is stalled.
#include "common/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/text.hpp"

namespace relay::test {
namespace {

TEST(LogEscapeTest, SingleBytesOutsidePrintableAsciiAndTheBackslashAreEscaped) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::string text{'a', static_cast<char>(byte), 'z'};
    const bool kept = byte >= 0x20 && byte < 0x7f && byte != '\\';
    EXPECT_EQ(log::escape(text), kept ? text : fmt::format("a\\x{:02x}z", byte)) << byte;
  }
}

TEST(LogEscapeTest, WellFormedUtf8IsKeptAndEveryOtherByteEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"back\\slash", "back\\x5cslash"},
      {"\\x0a", "\\x5cx0a"},  // a literal escape
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é€😀
      {"\xc2\xa0", "\xc2\xa0"},                      // U+00A0, first after the C1 controls
      {"\xc2\x85", "\\xc2\\x85"},                    // U+0085 NEL
      {"\xc2\x9b[2J", "\\xc2\\x9b[2J"},              // U+009B CSI
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},              // U+D7FF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},      // U+10FFFF
      {"\x80\x61", "\\x80a"},                        // lone continuation byte
      {"\xc3\x61", "\\xc3a"},                        // lead byte without its tail
      {"x\xc3", "x\\xc3"},                           // cut at the end
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},           // cut four-byte sequence
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate U+D800
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xf5\xfe\xff", "\\xf5\\xfe\\xff"},           // never in UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(log::escape(c.text), c.logged) << printable(c.text, 64);
}

TEST(LogEscapeTest, ExcerptCutsLongTextAfter200BytesAndNamesItsLength) {
  const std::string exact(200, 'a');
  EXPECT_EQ(log::excerpt(exact), exact);
  EXPECT_EQ(log::excerpt(exact + "b"), exact + "... (201 bytes)");
  // A newline as the 200th byte is escaped whole.
  const std::string before(199, 'a');
  EXPECT_EQ(log::excerpt(before + "\n" + std::string(4000, 'b')), before + "\\x0a... (4200 bytes)");
}

TEST(LogEscapeTest, RoomNameCutAfter64BytesAndNamesItsLength) {
  const std::string exact(64, 'r');
  EXPECT_EQ(log::roomName(exact), exact);
  EXPECT_EQ(log::roomName(exact + "s"), exact + "... (65 bytes)");
  EXPECT_EQ(log::roomName("a\nb"), "a\\x0ab");
  EXPECT_EQ(log::roomName(std::string(4091, '\x1b')), escapeBytes(64) + "... (4091 bytes)");
}

TEST(LogExitDeathTest, FatalWritesItsLineAndEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::setOutput(STDERR_FILENO);
        log::fatal("fatal line");
      },
      testing::ExitedWithCode(1), "fatal line");
}

TEST(LogExitDeathTest, FatalEndsWhileTheOutputIsStalled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // fill the pipe to the brim
        const std::string block(4096, 'x');
        while (::write(fds[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        log::setOutput(fds[1]);
        log::write("never read");
        log::fatal("stuck");
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace relay::test
