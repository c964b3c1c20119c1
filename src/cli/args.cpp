/*
 * Turns the words of a command line into a CommandLine by going through the option table, then
 * derives settings, refusals, warnings and help text from it. parseCommandLine() only collects raw
 * strings, flags and leftovers; parseSettings() later runs the options' own parsers over those
 * strings, and unknownOptionWarnings() words the leftovers as messages. One stored CommandLine,
 * replaced by setArgs(), serves the getters and the program name in the usage text, so setArgs()
 * has to come before them. The parsing and checking functions work on the line they are given and
 * leave the stored one alone.
 */
#include "cli/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "common/log.hpp"
#include "settings.hpp"

namespace relay::cli {
namespace {

// The one stored command line, built empty on first use. setArgs() assigns to it in place, so
// references handed out by commandLine() and args() stay valid but show the new words afterwards.
CommandLine& parsed() {
  static CommandLine line;
  return line;
}

std::vector<std::string_view> namesOf(const Option& option) {
  if (option.alias.empty()) return {option.name};
  return {option.name, option.alias};
}

// "name value" or "name=value" for any of the option's names, first match.
std::optional<std::string> firstValue(const std::vector<std::string>& words, const Option& option) {
  // An earlier word wins over a later one, in either form. The word after a name is taken whatever
  // it looks like, while a name in last place gives nothing here and is left to
  // lastNameWithoutValue().
  const auto names = namesOf(option);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    for (const auto name : names) {
      if (word == name && i + 1 < words.size()) return words[i + 1];
    }
    for (const auto name : names) {
      // The size test comes first because it keeps word[name.size()] within the word. "--addr="
      // passes and gives an empty string, which counts as given, unlike nullopt.
      if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
        return std::string(word.substr(name.size() + 1));
      }
    }
  }
  return std::nullopt;
}

// Only a whole word sets a flag: "--foreground=yes" does not, and unknownLongOptions() reports it
// instead.
bool anyWordIs(const std::vector<std::string>& words, const Option& option) {
  const auto names = namesOf(option);
  return std::ranges::any_of(words, [&names](const std::string& word) {
    return std::ranges::find(names, word) != names.end();
  });
}

// The names of the valued options, then those of the flags, in table order.
std::vector<std::string_view> optionNames(bool valued) {
  std::vector<std::string_view> names;
  for (const auto& option : optionTable()) {
    if (option.takesValue() != valued) continue;
    for (const auto name : namesOf(option)) names.push_back(name);
  }
  return names;
}

bool isOneOf(std::string_view word, std::span<const std::string_view> names) {
  return std::ranges::find(names, word) != names.end();
}

// Words after the command word that begin with "--" but are none of the
// options: not a flag, not a valued option's name or "name=" form. The word
// after a valued option's name is its value and never counted.
std::vector<std::string> unknownLongOptions(const std::vector<std::string>& words) {
  const auto valued = optionNames(true);
  const auto flags = optionNames(false);
  std::vector<std::string> unknown;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // This test has to come before the one for "--", so that a short name skips its value too: in
    // "start -a --x" the word "--x" is the value of -a and is not reported.
    if (isOneOf(word, valued)) {
      ++i;  // its value, whatever it looks like
      continue;
    }
    if (!word.starts_with("--") || isOneOf(word, flags)) continue;
    const auto equals = word.find('=');
    // Only valued options may carry "=value", so a flag written that way falls through and is
    // reported as unknown. Unknown words with a single dash never get this far.
    if (equals != std::string_view::npos && isOneOf(word.substr(0, equals), valued)) continue;
    unknown.emplace_back(word);
  }
  return unknown;
}

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for the empty prefix, which takes i deletions or j insertions, so empty
  // words need no special case.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
      // Two swapped neighbours cost one edit instead of two replacements: for "ab" and "ba",
      // d[2][2] drops from 2 to d[0][0] + 1 = 1. The bounds on i and j keep the indexes from going
      // below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The last word when it names a valued option that has no value: words
// after the command word only, as for the unknown options.
std::optional<std::string> lastNameWithoutValue(const CommandLine& line) {
  const auto& words = line.words;
  if (words.size() < 3) return std::nullopt;
  for (const auto& option : optionTable()) {
    // Relies on the values being filled in already. An option given properly earlier is not
    // missing one: "start -a :9090 --addr" keeps :9090 and reports nothing here.
    if (option.value == nullptr || line.*option.value) continue;
    if (isOneOf(words.back(), namesOf(option))) return words.back();
  }
  return std::nullopt;
}

const Option* optionNamed(std::string_view name) {
  for (const auto& option : optionTable()) {
    if (isOneOf(name, namesOf(option))) return &option;
  }
  return nullptr;
}

std::string_view withoutDashes(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  return name;
}

std::string programName() {
  const auto& words = parsed().words;
  return baseName(words.empty() ? std::string_view() : std::string_view(words[0]));
}

}  // namespace

CommandLine parseCommandLine(std::vector<std::string> words) {
  CommandLine line;
  line.words = std::move(words);
  for (const auto& option : optionTable()) {
    if (option.value != nullptr) line.*option.value = firstValue(line.words, option);
    if (option.flag != nullptr) line.*option.flag = anyWordIs(line.words, option);
  }
  // Both remaining steps read line.words, and lastNameWithoutValue() also reads the values set in
  // the loop above, so they must stay behind it.
  line.unknownOptions = unknownLongOptions(line.words);
  line.valueMissing = lastNameWithoutValue(line);
  return line;
}

void setArgs(std::vector<std::string> args) { parsed() = parseCommandLine(std::move(args)); }

const CommandLine& commandLine() { return parsed(); }

const std::vector<std::string>& args() { return parsed().words; }

std::string baseName(std::string_view path) {
  // An empty path gives ".", which is therefore the program name in the usage text when no words
  // are stored. The loop below keeps at least one character, so "///" ends as "/" and "/usr/bin/"
  // gives "bin".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

// Frozen on purpose, byte for byte: scripts and the man page quote it, and
// its basic options and examples are not generated from the option table.
std::string usageText(std::string_view name) {
  const std::string_view version = settings::Version;
  const std::string_view pool = settings::DefaultPoolURL;
  const std::string_view peers = settings::PeerDiscoveryName;
  // Asks a fresh CommandLine, not the stored one, so the text shows the built-in default even when
  // the user passed another address.
  const std::string addr = CommandLine().addrOrDefault();
  std::string text;
  const auto line = [&text](std::string_view s) {
    text += s;
    text += '\n';
  };
  line(fmt::format("Tovarel Relay Server v{}", version));
  line("");
  line("Usage:");
  line(fmt::format("  {} <command> [options]", name));
  line("");
  line("Commands:");
  // Appended directly, since line() would add a newline of its own.
  text += commandListText(Listing::usage);
  line("");
  line("Options:");
  line(fmt::format("  -a, --addr         Listen address (default: {})", addr));
  line("  -d                 Run as daemon (default for start)");
  line("  -f                 Run in foreground");
  line(
      "  --public-addr      Public address of this relay (optional, auto-detected via Cloudflare)");
  line(fmt::format("                     Peers are auto-discovered via DNS ({})", peers));
  line("  --pool             Pool URL to register with (default: none = private mode)");
  line(fmt::format("                     Pass {} to join the public pool", pool));
  line("");
  line("Examples:");
  line(fmt::format(
      "  {} start                                      # Private relay [default, no pool "
      "registration]",
      name));
  line(
      fmt::format("  {} run --pool none                            # Foreground private mode, "
                  "useful for debugging",
                  name));
  line(fmt::format("  {} start --pool {}     # Join public pool", name, pool));
  line(fmt::format("  {} start -a :9090                             # Listen on port 9090", name));
  line(fmt::format("  {} start -f                                   # Start in foreground", name));
  line(fmt::format("  {} run                                        # Run in foreground", name));
  line(fmt::format("  {} stop                                       # Stop the server", name));
  line(fmt::format("  {} status                                     # Check if running", name));
  line(fmt::format("  {} log                                        # View logs", name));
  line(fmt::format("  {} install                                    # Auto-start on boot ({})",
                   name, addr));
  line(fmt::format("  {} install -a :9090                           # Auto-start on port 9090",
                   name));
  line(fmt::format("  {} uninstall                                  # Remove auto-start", name));
  line("");
  line("Cluster mode (public IP auto-detected, peers via DNS):");
  line(fmt::format("  {} start --pool {}             # auto-detect public IP, join public pool",
                   name, pool));
  line(
      fmt::format("  {} start --public-addr 1.2.3.4:8080 --pool <url>      # manual public IP + "
                  "custom pool",
                  name));
  line("");
  return text;
}

std::string extraOptionsText() {
  const auto label = [](const Option& option) {
    return fmt::format("{} {}", option.name, option.valueName);
  };
  // A first pass finds the widest label so that the second can line up the help texts: with labels
  // of 10 and 14 characters, the shorter one is padded by 4.
  std::size_t width = 0;
  for (const auto& option : optionTable()) {
    if (option.extra) width = std::max(width, label(option).size());
  }
  std::string text = "Options of a public relay (off unless given; each also as --name=value):\n";
  for (const auto& option : optionTable()) {
    if (option.extra) text += fmt::format("  {:<{}}  {}\n", label(option), width, option.help);
  }
  return text;
}

std::string extraCommandsText() {
  return "\nCommands of a public relay:\n" + commandListText(Listing::extra);
}

void printUsage() { out(usageText(programName())); }

std::string clusterModeNote() {
  return "\nCluster mode needs --peers: \"start --pool URL\" alone finds no peers (\"assign not "
         "supported\")\n";
}

void printHelp() {
  out(usageText(programName()) + extraOptionsText() + clusterModeNote() + extraCommandsText());
}

std::string getAddr() { return parsed().addrOrDefault(); }

std::string getPoolURL() { return parsed().poolURLOrDefault(); }

std::string getPublicAddr() { return parsed().publicAddrOrDefault(); }

bool isForeground() { return parsed().foreground; }

// Yields at most one refusal: a missing value of an extra option comes first, then the first bad
// value in table order, not in the order typed. Parsing goes on after a refusal, so the remaining
// settings are still filled in.
ParsedSettings parseSettings(const CommandLine& line) {
  // This local hides the function parsed(): everything here comes from the line passed in.
  ParsedSettings parsed;
  parsed.settings.foreground = line.foreground;
  if (line.valueMissing) {
    const Option* option = optionNamed(*line.valueMissing);
    // No null check is needed for a line from parseCommandLine(), because valueMissing then holds
    // a name found in the same table.
    if (option->extra) {
      parsed.refusal = fmt::format("relay-server: missing value for {}: expected {}", option->name,
                                   option->valueName);
    }
  }
  for (const auto& option : optionTable()) {
    // An option with a parser must also have a value member, as the next line reads through it
    // unchecked.
    if (option.parse == nullptr) continue;
    const auto& given = line.*option.value;
    if (!given) {
      // An option without a default text keeps whatever ParsedSettings starts with.
      if (!option.defaultValue.empty())
        (void)option.parse(option.defaultValue, line, parsed.settings);
      continue;
    }
    auto expected = option.parse(*given, line, parsed.settings);
    if (expected && !parsed.refusal) {
      parsed.refusal = fmt::format("relay-server: invalid value \"{}\" for {}: {}",
                                   option.escapeInRefusal ? log::escape(*given) : *given,
                                   option.name, *expected);
    }
  }
  return parsed;
}

std::optional<std::string> checkValues(const CommandLine& line) {
  return parseSettings(line).refusal;
}

std::vector<std::string> unknownOptionWarnings(const CommandLine& line) {
  const auto flags = optionNames(false);
  // Valued names go in first, and nearestName() keeps the earlier of two equally near names, so a
  // valued option wins a tie against a flag.
  auto names = optionNames(true);
  names.insert(names.end(), flags.begin(), flags.end());
  std::vector<std::string> warnings;
  for (const auto& word : line.unknownOptions) {
    std::string_view name = word;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      // "--foreground=yes" is shown whole: its name alone is a known one.
      if (!isOneOf(name.substr(0, equals), flags)) name = name.substr(0, equals);
    }
    std::string warning =
        fmt::format("relay-server: unknown option '{}' ignored", log::escape(name));
    if (const auto near = nearestName(name, names)) {
      warning += fmt::format(" (did you mean '{}'?)", *near);
    }
    warnings.push_back(std::move(warning));
  }
  // A basic option in last place falls back to its default, but not unnoticed.
  if (line.valueMissing && !optionNamed(*line.valueMissing)->extra) {
    // Extra options are left out here because parseSettings() refuses them in the same situation.
    warnings.push_back(
        fmt::format("relay-server: option '{}' without a value ignored", *line.valueMissing));
  }
  return warnings;
}

// The result views the characters behind names, so it lasts only as long as they do.
std::optional<std::string_view> nearestName(std::string_view word,
                                            std::span<const std::string_view> names) {
  const std::string_view bare = withoutDashes(word);
  constexpr std::size_t longestTypo = 64;  // far longer than any name: no typo of one
  // Bounds the table editDistance() allocates, which grows with the product of both lengths.
  if (bare.size() > longestTypo) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  for (const auto name : names) {
    // Leading dashes count on neither side. With the limit below, three letters allow one edit and
    // six allow two, while one or two letters allow none. Names that differ in dashes alone have
    // distance 0 and are not suggested.
    const std::size_t distance = editDistance(bare, withoutDashes(name));
    // A third of the word may be wrong: "--metric" is near "--metrics", "--foo" near nothing.
    if (distance == 0 || distance * 3 > bare.size()) continue;
    if (!best || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace relay::cli
