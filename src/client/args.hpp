// relay-cat's command line: the options, the relay and the room.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay::client {

struct Options {
  std::string relay;  // HOST:PORT as given
  std::string host;
  std::string port;
  std::string room;
  std::optional<std::string> password;
  std::optional<std::string> passwordFile;
  // Also answer a password request of a relay that --assign led to.
  bool passwordForAssigned = false;
  bool assign = false;
  std::optional<std::chrono::milliseconds> timeout;
  bool quiet = false;
};

struct ParsedArgs {
  Options options;
  bool help = false;
  bool version = false;
  std::string error;  // not empty: bad usage
};

// The arguments after the program name. Options come as "--name value" or
// "--name=value"; the first occurrence of an option wins; "--" ends options.
ParsedArgs parseArgs(const std::vector<std::string>& args);

// Generated from the option table, like the parse.
std::string usageText();
// Every option name of the table, short ones before their long ones.
std::span<const std::string_view> optionNames();
// The one line that follows a usage error.
inline constexpr std::string_view helpHint = "Try 'relay-cat --help' for more information.";

// Seconds as text ("30", "0.5") to a positive duration; nothing when malformed.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text);

}  // namespace relay::client
