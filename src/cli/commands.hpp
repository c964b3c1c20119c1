// The one table of the program's commands: the words that name each, the
// line the usage text lists it with, and what it runs. Dispatch, the usage
// list and the hint for a mistyped command word all read it.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "cli/daemon.hpp"

namespace relay::cli {

struct CommandContext {
  ServerRunner runServer;
  const DaemonTimings& timings;
  // Parsed for the commands that check values (and a take-over); empty otherwise.
  const Settings& settings;
};

enum class Listing {
  usage,  // in the usage text's command list
  extra,  // among the commands of a public relay, after the options in the help
  none,
};

struct Command {
  std::array<std::string_view, 3> words = {};  // the name first; unused ones empty
  std::string_view help = {};
  Listing listing = Listing::none;
  // Refuses a bad option value (exit status 2) before it runs.
  bool checksValues = false;
  // Answers in a new process of an upgrade too, which otherwise runs the
  // server whatever its command word.
  bool informational = false;
  // The exit status; some commands end the process themselves.
  int (*run)(const CommandContext& context) = nullptr;

  std::string_view name() const { return words[0]; }
};

// Every command, in the order the usage text lists them, then the rest.
std::span<const Command> commandTable();

// The command one of whose words is word; nothing for any other.
const Command* commandNamed(std::string_view word);

// Every word of every command, in table order.
std::span<const std::string_view> commandWords();

// The usage text's lines for the commands of a listing, "  name      help\n" each.
std::string commandListText(Listing listing);

}  // namespace relay::cli
