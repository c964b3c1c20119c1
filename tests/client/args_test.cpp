// The command line and the progress texts: pure functions, tested by tables.
#include "client/args.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "client/progress.hpp"

namespace relay::client {
namespace {

using namespace std::chrono_literals;

// The defaults are what the plain command line "relay.example:8080 r" gives, so a case names only
// the fields in which it differs. Designated initializers must follow the order of declaration,
// which a new field has to respect.
struct Accepted {
  std::vector<std::string> args;
  std::string host = "relay.example", port = "8080", room = "r";
  std::optional<std::string> password = std::nullopt;
  bool assign = false;
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  bool quiet = false;
};

TEST(RelayCatArgs, Accepted) {
  const std::string room4089(4089, 'x');
  // When an option is repeated, the first one holds: "a=b" beats "later", and 30 seconds beat 1.
  // An attached value starts after the first '=', so it may contain another. Options may also
  // follow the positional arguments, until "--" makes "-r" a room name. Brackets around an IPv6
  // host are removed, and 4089 bytes is the longest room name accepted.
  const std::vector<Accepted> cases = {
      {.args = {"relay.example:8080", "r"}},
      {.args = {"-q", "--assign", "relay.example:8080", "r"}, .assign = true, .quiet = true},
      {.args = {"relay.example:8080", "r", "--quiet"}, .quiet = true},
      {.args = {"--password", "pw", "relay.example:8080", "r"}, .password = "pw"},
      {.args = {"--password=a=b", "--password", "later", "relay.example:8080", "r"},
       .password = "a=b"},
      {.args = {"--timeout=2.5", "relay.example:8080", "r"}, .timeout = 2500ms},
      {.args = {"--timeout", "30", "--timeout", "1", "relay.example:8080", "r"}, .timeout = 30s},
      {.args = {"[::1]:9", "room with blanks"},
       .host = "::1",
       .port = "9",
       .room = "room with blanks"},
      {.args = {"--", "relay.example:8080", "-r"}, .room = "-r"},
      {.args = {"relay.example:8080", room4089}, .room = room4089},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedArgs parsed = parseArgs(c.args);
    // The error is compared first because an empty one is how the parser reports success; after
    // that every option listed in the case is compared, so a flag that spills into another field
    // fails too.
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.host, c.host);
    EXPECT_EQ(parsed.options.port, c.port);
    EXPECT_EQ(parsed.options.room, c.room);
    EXPECT_EQ(parsed.options.password, c.password);
    EXPECT_EQ(parsed.options.assign, c.assign);
    EXPECT_EQ(parsed.options.timeout, c.timeout);
    EXPECT_EQ(parsed.options.quiet, c.quiet);
  }
  // No ROOM is given here, yet the help and version flags must still be set.
  EXPECT_TRUE(parseArgs({"h:1", "-h"}).help);
  EXPECT_TRUE(parseArgs({"h:1", "--version"}).version);
  EXPECT_FALSE(parseArgs({"h:1", "r"}).options.passwordForAssigned);
  EXPECT_TRUE(parseArgs({"--password-for-assigned", "h:1", "r"}).options.passwordForAssigned);
}

TEST(RelayCatArgs, Refused) {
  // The expected messages are compared whole, so a change of wording must be made here too. The
  // 4090-byte name is one over the limit that the accepted cases reach. A flag that takes no value
  // is unknown when written with one, as in "--assign=yes", and an option that needs a value is
  // refused when it comes last. Repeating --password is accepted, but combining it with
  // --password-file is not.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"relay.example:8080", std::string(4090, 'x')},
       "room name too long (4090 bytes, at most 4089)"},
      {{}, "expected HOST:PORT and ROOM"},
      {{"relay.example:8080"}, "expected HOST:PORT and ROOM"},
      {{"relay.example:8080", "r", "extra"}, "expected HOST:PORT and ROOM"},
      {{"relay.example", "r"}, "not a HOST:PORT address: 'relay.example'"},
      {{":8080", "r"}, "not a HOST:PORT address: ':8080'"},
      {{"--timeout", "0", "h:1", "r"},
       "invalid --timeout value '0': expected a positive number of seconds"},
      {{"--timeout=-1", "h:1", "r"},
       "invalid --timeout value '-1': expected a positive number of seconds"},
      {{"--timeout=soon", "h:1", "r"},
       "invalid --timeout value 'soon': expected a positive number of seconds"},
      {{"h:1", "r", "--timeout"}, "option --timeout needs a value"},
      {{"h:1", "r", "--password"}, "option --password needs a value"},
      {{"--verbose", "h:1", "r"}, "unknown option '--verbose'"},
      {{"--assign=yes", "h:1", "r"}, "unknown option '--assign=yes'"},
      {{"--password-for-assigned=yes", "h:1", "r"}, "unknown option '--password-for-assigned=yes'"},
      {{"--password=a", "--password-file=f", "h:1", "r"},
       "give --password or --password-file, not both"},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(parseArgs(args).error, error) << ::testing::PrintToString(args);
  }
}

TEST(RelayCatArgs, UsageTextFromTheTable) {
  // The text is compared character by character, including the column where descriptions start.
  // "--password-for-assigned" is too long for that column, so its description begins on the next
  // line.
  EXPECT_EQ(
      usageText(),
      "Usage: relay-cat [options] HOST:PORT ROOM\n"
      "\n"
      "Meets a partner in ROOM on the relay at HOST:PORT, then copies standard input\n"
      "to the partner and what the partner sends to standard output.\n"
      "\n"
      "When standard input ends after at least one byte, relay-cat closes its sending\n"
      "side and the relay ends the session once everything sent has been delivered.\n"
      "When standard input is empty, relay-cat only receives until the relay closes.\n"
      "\n"
      "Options:\n"
      "  --assign              ask HOST:PORT which relay of its cluster serves ROOM, use that\n"
      "  --timeout SECONDS     give up when no partner has joined within SECONDS\n"
      "  --password TEXT       answer the relay's password request (visible to other\n"
      "                        local users in the process list: prefer --password-file)\n"
      "  --password-file FILE  read the password from FILE (less a final newline)\n"
      "  --password-for-assigned\n"
      "                        also give the password to the relay --assign leads to\n"
      "                        (by default only HOST:PORT receives it)\n"
      "  -q, --quiet           no progress display, only errors\n"
      "  -h, --help            this text\n"
      "  --version             print the version\n"
      "\n"
      "Exit status: 0 when the session ended cleanly, 1 on a failure, 2 on bad usage.\n");
}

// Every option of the table has an entry in the manual page.
TEST(RelayCatArgs, ManualPageDescribesEveryOption) {
  // The macro has to expand to the path of the manual page's source; the assertion prints that
  // path when the file cannot be opened.
  std::ifstream in(RELAY_CAT_MAN_PAGE);
  ASSERT_TRUE(in) << RELAY_CAT_MAN_PAGE;
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto name : optionNames()) {
    const std::string marked = "*" + std::string(name) + "*";
    // A name counts only at the start of a line or after a comma and a blank, as in "*-q*,
    // *--quiet*". This keeps most mentions in running text from passing as an entry.
    EXPECT_TRUE(page.find("\n" + marked) != std::string::npos ||
                page.find(", " + marked) != std::string::npos)
        << name;
  }
}

TEST(RelayCatProgress, Texts) {
  EXPECT_EQ(formatBytes(0), "0 B");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  // Units step by 1024 and show one decimal, so 1536 bytes are 1.5 KiB, while 1023 stays a plain
  // byte count.
  EXPECT_EQ(formatBytes(1536), "1.5 KiB");
  EXPECT_EQ(formatBytes(3u << 20), "3.0 MiB");
  // The constant is 64 bits wide because 5 shifted by 40 does not fit in 32.
  EXPECT_EQ(formatBytes(5ull << 40), "5.0 TiB");
  EXPECT_EQ(formatElapsed(7400ms), "0:07");
  EXPECT_EQ(formatElapsed(754s), "12:34");
  // Hours appear only once there are some: 3723 seconds are 3600 + 2 * 60 + 3, while 754 seconds
  // are 12 * 60 + 34 and show minutes and seconds alone.
  EXPECT_EQ(formatElapsed(3723s), "1:02:03");
  // The rate is the third argument, printed as given: 2048 becomes 2.0 KiB/s although 1 MiB in 3
  // seconds would be far more. The summary takes no rate and works out the average itself, 4 MiB
  // over 2 seconds giving 2.0 MiB/s.
  EXPECT_EQ(progressLine(1 << 20, 12, 2048, 3s), "sent 1.0 MiB, received 12 B, 2.0 KiB/s, 0:03");
  EXPECT_EQ(summaryLine(4 << 20, 0, 2s),
            "relay-cat: sent 4.0 MiB, received 0 B in 0:02 (2.0 MiB/s)");
}

TEST(RelayCatProgress, ShownOnATerminalOnlyAndNotRedrawnInAConversation) {
  // With the second argument false nothing is shown, and a true first argument turns the display
  // off even when the second is true. The last two matter together: either one alone still gives
  // the live display, and both at once reduce it to the summary.
  EXPECT_EQ(chooseDisplay(false, false, false, false), Display::off);
  EXPECT_EQ(chooseDisplay(true, true, false, false), Display::off);
  EXPECT_EQ(chooseDisplay(false, true, false, true), Display::live);
  EXPECT_EQ(chooseDisplay(false, true, true, false), Display::live);
  EXPECT_EQ(chooseDisplay(false, true, true, true), Display::summary);
}

}  // namespace
}  // namespace relay::client
