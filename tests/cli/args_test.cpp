/*
 * Checks command-line parsing and the help texts against literal expectations. The lookup tests go
 * through setArgs, which sets the words that the getters and isForeground then read, so each case
 * must call it first; the later parsing tests hand their words straight to parseCommandLine. The
 * help tests compare the usage text with a template filled in here, and walk optionTable to hold
 * the extra help and the manual page to it.
 */
#include "cli/args.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "settings.hpp"

namespace relay::cli {
namespace {

// Continues behind the inserted text, so a replacement that contains the pattern is not replaced
// again: "a" to "aa" in "a" gives "aa". The pattern must not be empty, since find would then match
// at every position and the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// <command> and <url> are part of the printed text, not placeholders. The column checks below
// count these lines from 1, so adding or removing one shifts them.
const char* const usageTemplate = R"(Tovarel Relay Server v<VERSION>

Usage:
  <NAME> <command> [options]

Commands:
  start     Start the relay server (daemon mode by default)
  stop      Stop the relay server
  restart   Restart the relay server
  status    Show server status
  log       Show server logs (tail -f)
  run       Run in foreground (for debugging)
  install   Register auto-start on boot
  uninstall Remove auto-start

Options:
  -a, --addr         Listen address (default: :8080)
  -d                 Run as daemon (default for start)
  -f                 Run in foreground
  --public-addr      Public address of this relay (optional, auto-detected via Cloudflare)
                     Peers are auto-discovered via DNS (<PEERS>)
  --pool             Pool URL to register with (default: none = private mode)
                     Pass <POOL> to join the public pool

Examples:
  <NAME> start                                      # Private relay [default, no pool registration]
  <NAME> run --pool none                            # Foreground private mode, useful for debugging
  <NAME> start --pool <POOL>     # Join public pool
  <NAME> start -a :9090                             # Listen on port 9090
  <NAME> start -f                                   # Start in foreground
  <NAME> run                                        # Run in foreground
  <NAME> stop                                       # Stop the server
  <NAME> status                                     # Check if running
  <NAME> log                                        # View logs
  <NAME> install                                    # Auto-start on boot (:8080)
  <NAME> install -a :9090                           # Auto-start on port 9090
  <NAME> uninstall                                  # Remove auto-start

Cluster mode (public IP auto-detected, peers via DNS):
  <NAME> start --pool <POOL>             # auto-detect public IP, join public pool
  <NAME> start --public-addr 1.2.3.4:8080 --pool <url>      # manual public IP + custom pool

)";

std::string expectedUsage(const std::string& name) {
  std::string text = replaceAll(usageTemplate, "<VERSION>", settings::Version);
  text = replaceAll(text, "<PEERS>", settings::PeerDiscoveryName);
  text = replaceAll(text, "<POOL>", settings::DefaultPoolURL);
  return replaceAll(text, "<NAME>", name);
}

TEST(Usage, TextByteForByte) {
  // The second, one-letter name shows that the name is inserted wherever it occurs and is not
  // fixed in the text.
  for (const std::string name : {"relay-server", "x"}) {
    const std::string text = usageText(name);
    EXPECT_EQ(text, expectedUsage(name));
    // 41 lines with text or none, then the empty line 42.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 42);
    EXPECT_TRUE(text.ends_with("custom pool\n\n"));
  }
  // The expected text's example columns: 44 characters between the name and
  // "#" in lines 26 to 37 but 28, 52 in line 41.
  std::vector<std::string> lines;
  const std::string text = expectedUsage("x");
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 42u);
  for (size_t n = 26; n <= 37; ++n) {
    if (n == 28) continue;
    // With the name "x" the first 3 characters are two spaces and the name, so '#' stands at index
    // 47.
    EXPECT_EQ(lines[n - 1].find('#'), 3u + 44u) << "line " << n;
  }
  EXPECT_EQ(lines[40].find('#'), 3u + 52u);
}

TEST(Usage, ProgramNameIsBaseOfArgumentZero) {
  struct Case {
    const char* path;
    const char* base;
  };
  // Trailing slashes do not count, so "a//b//" gives "b"; an empty path gives "." and one of
  // slashes alone gives "/".
  const Case cases[] = {
      {"relay-server", "relay-server"},
      {"/usr/local/bin/relay-server", "relay-server"},
      {"./bin/relay/", "relay"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"a//b//", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.path), c.base) << c.path;
}

struct LookupCase {
  std::vector<std::string> args;
  std::string addr;
  std::string pool;
  std::string publicAddr;
};

// The first word that matches either spelling of an option decides, and its value is what follows
// '=' or else the whole next word, even one that looks like an option. With no next word the
// default stands, whereas "-a=" gives an empty value. In "--pool -a :5" the pool is "-a" and yet
// the address is ":5", because a word taken as a value is still seen by the other lookups.
TEST(Options, FirstMatchRules) {
  const LookupCase cases[] = {
      {{"relay-server", "start"}, ":8080", "none", ""},
      {{"relay-server", "start", "-a"}, ":8080", "none", ""},
      {{"relay-server", "start", "-a="}, "", "none", ""},
      {{"relay-server", "start", "-a", ":9090", "--addr=:7070"}, ":9090", "none", ""},
      {{"relay-server", "start", "--addr=:7070", "-a", ":9090"}, ":7070", "none", ""},
      {{"relay-server", "start", "--addr", ":1"}, ":1", "none", ""},
      {{"relay-server", "start", "--addr", "--pool"}, "--pool", "none", ""},
      {{"relay-server", "run", "--pool", "none"}, ":8080", "none", ""},
      {{"relay-server", "run", "--pool=none"}, ":8080", "none", ""},
      {{"relay-server", "run", "--pool="}, ":8080", "", ""},
      {{"relay-server", "run", "--pool", ""}, ":8080", "", ""},
      {{"relay-server", "run", "--pool", "-a", ":5"}, ":5", "-a", ""},
      {{"relay-server", "run", "--pool=x", "--pool", "y"}, ":8080", "x", ""},
      {{"relay-server", "run", "--public-addr", "1.2.3.4"}, ":8080", "none", "1.2.3.4"},
      {{"relay-server", "run", "--public-addr=[::1]:80"}, ":8080", "none", "[::1]:80"},
      {{"relay-server", "run", "--public-addr"}, ":8080", "none", ""},
      // Argument 0 and the command word are scanned too.
      {{"-a", ":3"}, ":3", "none", ""},
      {{"relay-server", "-a=:4"}, ":4", "none", ""},
      // Values are taken unchanged; near forms are not options.
      {{"relay-server", "run", "-a", " :9 "}, " :9 ", "none", ""},
      {{"relay-server", "run", "-addr", ":9", "--Pool", "p", "-a:1"}, ":8080", "none", ""},
  };
  for (const auto& c : cases) {
    setArgs(c.args);
    std::string joined;
    // Brackets keep empty words and spaces visible in a failure message.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(getAddr(), c.addr) << joined;
    EXPECT_EQ(getPoolURL(), c.pool) << joined;
    EXPECT_EQ(getPublicAddr(), c.publicAddr) << joined;
  }
}

TEST(Options, Foreground) {
  // "-f" counts even as argument 0, while "-f=1" and "--fore" do not count at all.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"relay-server", "start"}, false},
      {{"relay-server", "start", "-f"}, true},
      {{"relay-server", "start", "--foreground"}, true},
      {{"-f"}, true},
      {{"relay-server", "start", "-d"}, false},
      {{"relay-server", "start", "-f=1", "--fore"}, false},
  };
  for (const auto& [list, want] : cases) {
    setArgs(list);
    EXPECT_EQ(isForeground(), want) << list.back();
  }
}

// The same lookups read the one parsed struct: a word taken as one option's
// value is still seen by the others, and every extra option keeps its raw text.
TEST(Options, ParsedOnceIntoOneStruct) {
  // Some words are read twice here. --pool takes the first --drain as its value; that same word is
  // also the first match for drain, whose value is the second --drain, so "5" goes unused.
  // --metrics likewise takes "--pair-rate=", which still sets the pair rate to an empty text.
  const CommandLine line =
      parseCommandLine({"relay-server", "start", "--pool", "--drain", "--drain", "5",
                        "--peers=a:1,b:2", "--metrics", "--pair-rate=", "-f", "--max-connections"});
  EXPECT_EQ(line.poolURL, "--drain");
  EXPECT_EQ(line.drain, "--drain");
  EXPECT_EQ(line.peers, "a:1,b:2");
  EXPECT_EQ(line.metrics, "--pair-rate=");
  EXPECT_EQ(line.pairRate, "");
  EXPECT_EQ(line.maxConnections, std::nullopt);  // in last place
  EXPECT_EQ(line.valueMissing, "--max-connections");
  EXPECT_EQ(checkValues(line), "relay-server: missing value for --max-connections: expected N");
  EXPECT_EQ(line.totalRate, std::nullopt);
  EXPECT_TRUE(line.foreground);
  EXPECT_EQ(line.addrOrDefault(), ":8080");
  EXPECT_EQ(line.publicAddrOrDefault(), "");
}

TEST(Options, UnknownLongOptionsAreWarnedOfWithTheNearestName) {
  // "--nonsense" brings no warning because it is the value of --pool, nor does "-x" with its
  // single dash. "--foreground=yes" is unknown since only the bare word is the option. The last
  // word gets no suggestion, as it resembles none of the names.
  const CommandLine line =
      parseCommandLine({"relay-server", "run", "--metric", ":1", "--foreground=yes", "--pool",
                        "--nonsense", "--drain=3", "--max-connection=5", "-x", "--zzzzzzzz"});
  EXPECT_EQ(unknownOptionWarnings(line),
            (std::vector<std::string>{
                "relay-server: unknown option '--metric' ignored (did you mean '--metrics'?)",
                "relay-server: unknown option '--foreground=yes' ignored (did you mean "
                "'--foreground'?)",
                "relay-server: unknown option '--max-connection' ignored (did you mean "
                "'--max-connections'?)",
                "relay-server: unknown option '--zzzzzzzz' ignored"}));
}

TEST(Options, PublicAddressRefusalComesFirstAndShowsTheValueEscaped) {
  // --drain=x stands first on the line, yet the public address is the one reported. The escape
  // byte after port 0 must come out as the four visible characters \x1b, so that the message
  // carries no raw control byte to a terminal.
  const CommandLine line =
      parseCommandLine({"relay-server", "run", "--drain=x", "--public-addr", "h:0\x1b"});
  EXPECT_EQ(checkValues(line),
            "relay-server: invalid value \"h:0\\x1b\" for --public-addr: expected a port from 1 "
            "to 65535 after the last ':' (or a host alone)");
  // 1 and 65535 are the ends of the port range. "::1" and "[::1]" must pass too, although they
  // contain ':' without being a host and port pair.
  for (const char* good : {"", "host", "::1", "[::1]", "h:1", "[::1]:65535"}) {
    EXPECT_EQ(checkValues(parseCommandLine({"relay-server", "run", "--public-addr", good})),
              std::nullopt)
        << good;
  }
}

// The help after the usage text: every option beyond the basic ones, one
// line each, its help after a common column.
TEST(Usage, ExtraOptionsListEveryExtraOptionWithItsHelp) {
  const std::string text = extraOptionsText();
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Options of a public relay (off unless given; each also as --name=value):");
  std::size_t column = 0;
  for (const auto& option : optionTable()) {
    if (!option.extra) {
      // The space after the name keeps a basic option from matching a longer name that begins with
      // it.
      EXPECT_EQ(text.find(std::string(option.name) + " "), std::string::npos) << option.name;
      continue;
    }
    ASSERT_TRUE(std::getline(lines, line)) << option.name;
    EXPECT_TRUE(line.starts_with(fmt::format("  {} {} ", option.name, option.valueName))) << line;
    EXPECT_TRUE(line.ends_with(std::string("  ") + std::string(option.help))) << line;
    // The line ends with its help, so the difference is the column where the help starts; the
    // first extra option sets it and the rest must agree. 0 can mean "not set yet", as each option
    // line starts with two spaces.
    if (column == 0) column = line.size() - option.help.size();
    EXPECT_EQ(line.size() - option.help.size(), column) << line;
  }
  EXPECT_FALSE(std::getline(lines, line));
  EXPECT_NE(text.find("  --metrics HOST:PORT "), std::string::npos);
  EXPECT_NE(text.find("  --peers PEERS "), std::string::npos);
}

// The usage text's cluster examples need --peers: one line after the options says so.
TEST(Usage, ClusterModeNoteIsOneLineNamingPeers) {
  const std::string note = clusterModeNote();
  EXPECT_TRUE(note.starts_with("\nCluster mode needs --peers")) << note;
  EXPECT_EQ(std::ranges::count(note, '\n'), 2) << note;
}

TEST(Usage, ExtraCommandsNameTheUpgrade) {
  EXPECT_NE(extraCommandsText().find("\n  upgrade   "), std::string::npos);
}

// Each option of the table has an entry in the manual page: a line that
// begins with its name and holds its other name.
TEST(Usage, ManualPageDescribesEveryOption) {
  std::ifstream in(RELAY_SERVER_MAN_PAGE);
  ASSERT_TRUE(in) << RELAY_SERVER_MAN_PAGE;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const auto& option : optionTable()) {
    // The closing star makes the match exact, so a longer option with the same beginning does not
    // count.
    const std::string name = fmt::format("*{}*", option.name);
    const auto entry = std::ranges::find_if(
        lines, [&name](const std::string& line) { return line.starts_with(name); });
    // Fatal on a miss, because entry is dereferenced below.
    ASSERT_NE(entry, lines.end()) << option.name;
    if (!option.alias.empty()) {
      EXPECT_NE(entry->find(fmt::format("*{}*", option.alias)), std::string::npos) << *entry;
    }
  }
}

}  // namespace
}  // namespace relay::cli
