// What relay-cat decides without a relay: how relay texts are shown, where
// its input stands when the relay closes, how a frame read ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "client/copy.hpp"
#include "client/shown_text.hpp"
#include "relay/frame.hpp"
#include "support/temp_dir.hpp"

namespace relay::client {
namespace {

TEST(RelayCatShownText, EscapesControlsAndReorderingCharacters) {
  // The literals are split after some hex escapes because \x takes every hex digit that follows:
  // "\x1bc" would be one escape, not ESC and a "c".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text: room-1", "plain text: room-1"},
      {"caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},
      {"\x1b"
       "c\x1b(0\x07"
       "evil.invalid:1",
       "\\x1bc\\x1b(0\\x07evil.invalid:1"},
      {"back\\slash\n", "back\\x5cslash\\x0a"},
      {"\xc2\x9b"
       "31m \xff",
       "\\xc2\\x9b31m \\xff"},
      {"a\u202eb\u202ac\u2066d\u2069e", "a\\u202eb\\u202ac\\u2066d\\u2069e"},
      {"\u200e\u200f\u061c\u200b\ufeff", "\\u200e\\u200f\\u061c\\u200b\\ufeff"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(shownText(text), shown) << text;
}

TEST(RelayCatInput, StateSeenWithoutReading) {
  relay::test::TempDir dir;
  const auto path = dir.write("input", "abc");
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(inputState(file), InputState::holdsBytes);
  char buffer[8];
  // The state check above consumed nothing, so all three bytes are still there to read.
  ASSERT_EQ(::read(file, buffer, sizeof buffer), 3);
  EXPECT_EQ(inputState(file), InputState::atEnd);
  ::close(file);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EQ(inputState(ends[0]), InputState::idle);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  EXPECT_EQ(inputState(ends[0]), InputState::holdsBytes);
  ::close(ends[1]);
  // A closed writer is not yet the end: the unread byte counts first, and atEnd comes once it is
  // read.
  EXPECT_EQ(inputState(ends[0]), InputState::holdsBytes);
  ASSERT_EQ(::read(ends[0], buffer, sizeof buffer), 1);
  EXPECT_EQ(inputState(ends[0]), InputState::atEnd);
  ::close(ends[0]);

  // A descriptor that cannot be used counts as ended, not as idle.
  EXPECT_EQ(inputState(-1), InputState::atEnd);
}

TEST(RelayCatFrameEnd, CleanEndIsToldApartByMoreThanItsText) {
  EXPECT_TRUE(isCleanEof(eofError()));
  EXPECT_FALSE(isCleanEof(unexpectedEofError()));
  // Neither the bare text "EOF" nor an eofError with a prefix wrapped around it passes as the
  // clean end.
  EXPECT_FALSE(isCleanEof(Error("EOF")));
  EXPECT_FALSE(isCleanEof(eofError().wrap("read: ")));
  EXPECT_FALSE(isCleanEof(Error{}));
}

}  // namespace
}  // namespace relay::client
