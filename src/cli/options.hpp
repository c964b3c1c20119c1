// The one table of the server's options and the struct the command line is
// parsed into. Every part of the front end reads its settings from that
// struct; the table drives the parse, the checks before start-up, the
// daemon's command line and the help.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay::cli {

// Each valued option holds its raw text, first match, when given. Values are
// kept unchanged: "start" hands them on to the daemon exactly as written.
struct CommandLine {
  std::vector<std::string> words;  // the whole argument list, argument 0 included

  std::optional<std::string> addr;
  std::optional<std::string> poolURL;
  std::optional<std::string> publicAddr;
  bool foreground = false;

  std::optional<std::string> metrics;
  std::optional<std::string> maxConnections;
  std::optional<std::string> maxRoomsPerIp;
  std::optional<std::string> maxHandshakesPerIp;
  std::optional<std::string> maxConnectionsPerIp;
  std::optional<std::string> pairRate;
  std::optional<std::string> totalRate;
  std::optional<std::string> drain;
  std::optional<std::string> peers;
  std::optional<std::string> passwordFile;
  std::optional<std::string> budget;
  std::optional<std::string> budgetPerIp;
  std::optional<std::string> proxyProtocol;

  // Words after the command word that begin with "--" and name no option.
  std::vector<std::string> unknownOptions;
  // A valued option's name as the last word, with no value found anywhere:
  // the name as written.
  std::optional<std::string> valueMissing;

  // The basic values with their defaults: ":8080", "none" (no pool), empty.
  std::string addrOrDefault() const;
  std::string poolURLOrDefault() const;
  std::string publicAddrOrDefault() const;
};

struct Option {
  std::string_view name = {};
  std::string_view alias = {};      // a second name, or empty
  std::string_view valueName = {};  // how the help shows the value; empty for a flag
  std::string_view help = {};
  // Beyond the basic options: listed after the usage text and handed to the
  // daemon in the "--name=value" form.
  bool extra = false;
  std::optional<std::string> CommandLine::*value = nullptr;
  bool CommandLine::*flag = nullptr;  // nothing for a flag that changes nothing
  // What a valid value looks like, when value is not one; nothing when it is.
  std::optional<std::string> (*check)(std::string_view value, const CommandLine& line) = nullptr;
  // The refusal shows the value escaped.
  bool escapeInRefusal = false;
  // The value names a file: the daemon, which runs in the work directory,
  // gets it made absolute.
  bool isPath = false;

  bool takesValue() const { return !valueName.empty(); }
};

// The longest drain "--drain" accepts: a day, far beyond any real pair's
// last transfer, and small enough for any clock arithmetic.
inline constexpr std::uint64_t maxDrainSeconds = 86400;

// Every option, basic ones first; the extra ones in the order the daemon gets them.
std::span<const Option> optionTable();

// Parsers of the option values; nothing for a malformed text.
std::optional<std::uint64_t> parseCount(std::string_view text);  // a whole number
// A whole number of bytes, optionally followed by K, M or G (powers of 1024).
std::optional<std::uint64_t> parseByteRate(std::string_view text);
// host:port with a numeric port; the host may be empty (every local address).
bool isListenAddress(std::string_view text);

}  // namespace relay::cli
