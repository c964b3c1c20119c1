// The one table of the server's options, the struct the command line is
// parsed into and the typed settings its values give. The table drives the
// parse, the typed values with their defaults (and the refusal of a
// malformed one), the daemon's command line and the help.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/peers.hpp"
#include "policy/budget.hpp"
#include "relay/proxy_header.hpp"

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

  // The basic values with their defaults from the table: ":8080", "none"
  // (no pool), empty.
  std::string addrOrDefault() const;
  std::string poolURLOrDefault() const;
  std::string publicAddrOrDefault() const;
};

// The values of the command line, typed: what the server runs with. Made by
// parseSettings, where an option not given, or given a malformed value,
// holds the table's default (or none).
struct Settings {
  std::string addr;
  std::string poolURL;     // "none": private mode
  std::string publicAddr;  // empty: detected at start
  bool foreground = false;
  std::optional<std::string> metrics;  // HOST:PORT of the endpoint
  // Counts and rates: 0 for no limit.
  std::uint64_t maxConnections = 0;
  std::uint64_t maxRoomsPerIp = 0;
  std::uint64_t maxHandshakesPerIp = 0;
  std::uint64_t maxConnectionsPerIp = 0;
  std::uint64_t pairRate = 0;  // bytes per second, as totalRate
  std::uint64_t totalRate = 0;
  std::optional<std::uint64_t> drainSeconds;
  std::optional<PeerSource> peers;
  std::optional<std::string> passwordFile;
  BudgetLimits budget;
  ProxySources proxySources;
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
  // The value taken when the option is not given; none when it has none.
  std::string_view defaultValue = {};
  // Stores the typed value in settings; when value is malformed, leaves the
  // default there and says what a valid value looks like.
  std::optional<std::string> (*parse)(std::string_view value, const CommandLine& line,
                                      Settings& settings) = nullptr;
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
